/** The settings tab "scheduling": the clinic's scheduling settings form. */

export { ClinicSettingsForm as SchedulingTab } from '../../../components/schedule/ClinicSettingsForm';
