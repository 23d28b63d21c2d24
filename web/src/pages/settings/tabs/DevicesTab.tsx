/** The settings tab "devices": devices and pairing arrive with their feature; the connection diagnostics are here already. */

import { DiagnosticsView } from '../../../components/diagnostics/DiagnosticsView';

export function DevicesTab() {
  return <DiagnosticsView />;
}
