/** The screen shown when the boot smoke test fails. It arrives with the diagnostics; until then the error box. */

import type { ClinicDatabase } from '../../db';
import { BootError } from '../boot/BootStatus';

export interface DiagnosticScreenProps {
  db: ClinicDatabase;
  error: string;
  queryName: string;
}

export function DiagnosticScreen({ error }: DiagnosticScreenProps) {
  return <BootError message={error} onRetry={() => window.location.reload()} />;
}
