/** The settings tab "devices". */

export { DeviceSettingsPanel as DevicesTab } from '../../../components/sync/DeviceSettingsPanel';
