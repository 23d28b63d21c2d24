/**
 * The backup gate of the update flow: a backup newer than the start of the current session must
 * exist before an update installs; otherwise one is written. The "fresh" check is here; writing a
 * gate backup needs the backup writer, which arrives with the backup screens (until then the
 * default backup function refuses, so no update installs without a fresh backup).
 */

import type { ClinicDatabase } from '../../db';
import { logInfo, errorMessage } from '../log';
import { getBackupDestinations } from './destinations';

export interface GateOptions {
  sessionStartTs: number;
  /** Always write a new backup to this destination. */
  destinationOverride?: string;
}

export type GateResult =
  | { allowed: true; reason: 'fresh' | 'created'; backupTimestamp: number }
  | { allowed: false; reason: 'failed'; error: Error };

export type GateBackup = (db: ClinicDatabase, options: { destinationId?: string }) => Promise<void>;

export const defaultGateBackup: GateBackup = async () => {
  throw new Error('backup.error.createFailed');
};

export async function runBackupGate(
  db: ClinicDatabase,
  { sessionStartTs, destinationOverride }: GateOptions,
  backup: GateBackup = defaultGateBackup,
): Promise<GateResult> {
  if (!destinationOverride) {
    try {
      const mostRecent = Math.max(0, ...getBackupDestinations().map((d) => d.lastBackupAt ?? 0));
      if (mostRecent > sessionStartTs) {
        logInfo({ context: 'backup-gate', action: 'fresh', mostRecent, sessionStartTs });
        return { allowed: true, reason: 'fresh', backupTimestamp: mostRecent };
      }
    } catch (err) {
      logInfo({ context: 'backup-gate', action: 'getDestinations-failed', error: errorMessage(err) });
    }
  }
  logInfo({ context: 'backup-gate', action: 'gate-backup-start', destinationOverride });
  try {
    await backup(db, { destinationId: destinationOverride });
    const timestamp = Date.now();
    logInfo({ context: 'backup-gate', action: 'gate-backup-ok', timestamp });
    return { allowed: true, reason: 'created', backupTimestamp: timestamp };
  } catch (err) {
    logInfo({ context: 'backup-gate', action: 'gate-backup-failed', error: errorMessage(err) });
    return { allowed: false, reason: 'failed', error: err instanceof Error ? err : new Error(errorMessage(err)) };
  }
}
