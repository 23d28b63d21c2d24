/**
 * The backup gate of the update flow: a backup newer than the start of the current session must
 * exist before an update installs; otherwise one is written (to a chosen destination when the
 * update banner names one). The gate keeps no state: "fresh" is decided from the destinations'
 * lastBackupAt each time, disabled destinations included.
 */

import type { ClinicDatabase } from '../../db';
import { isDesktopShell, path } from '../desktop';
import { sessionDbPassword } from '../keys/resolve';
import { errorMessage, logInfo } from '../log';
import { markAutoBackupDone } from './autoBackup';
import { streamDownloadBackupJson } from './browserBackup';
import { cleanupOldBackups, ensureDefaultBackupDestination, getBackupDestinations, updateBackupDestination } from './destinations';
import { generateBackupFilename } from './filenames';
import { acquireBackupOperation, releaseBackupOperation } from './operationSlot';
import { writeV2BackupNative } from './writer';

export const GATE_LOCKED = 'backup.locked';
export const GATE_BUSY = 'backup.gateBusy';

export interface GateOptions {
  sessionStartTs: number;
  /** Always write a new backup to this destination. */
  destinationOverride?: string;
}

export type GateResult =
  | { allowed: true; reason: 'fresh' | 'created'; backupTimestamp: number }
  | { allowed: false; reason: 'failed'; error: Error };

export type GateBackup = (db: ClinicDatabase, options: { destinationId?: string }) => Promise<void>;

function log(action: string, fields: Record<string, unknown> = {}): void {
  logInfo({ context: 'backup-gate', action, ...fields });
}

export const defaultGateBackup: GateBackup = async (db, { destinationId }) => {
  const passphrase = sessionDbPassword.getValue();
  if (!passphrase) {
    log('skip-locked');
    throw new Error(GATE_LOCKED);
  }
  if (!acquireBackupOperation('backup')) {
    log('skip-busy');
    throw new Error(GATE_BUSY);
  }
  try {
    const all = getBackupDestinations();
    let destination = destinationId ? all.find((d) => d.id === destinationId) : all.find((d) => d.enabled);
    if (!destination && isDesktopShell()) {
      destination = await ensureDefaultBackupDestination();
      log('default-destination-provisioned', { dest: destination.id });
    }
    if (destination) {
      await writeV2BackupNative(db, await path.join(destination.path, generateBackupFilename()), passphrase, undefined, { includeArchive: true, computeSha: false });
      const updated = updateBackupDestination(destination.id, { lastBackupAt: Date.now(), lastBackupError: null }) ?? destination;
      try {
        await cleanupOldBackups(updated);
      } catch (err) {
        log('retention-cleanup-failed', { dest: destination.id, error: errorMessage(err) });
      }
    } else {
      await streamDownloadBackupJson(db);
      markAutoBackupDone();
    }
  } finally {
    releaseBackupOperation('backup');
  }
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
        log('fresh', { mostRecent, sessionStartTs });
        return { allowed: true, reason: 'fresh', backupTimestamp: mostRecent };
      }
    } catch (err) {
      log('getDestinations-failed', { error: errorMessage(err) });
    }
  }
  log('gate-backup-start', { destinationOverride });
  try {
    await backup(db, { destinationId: destinationOverride });
    const timestamp = Date.now();
    log('gate-backup-ok', { timestamp });
    return { allowed: true, reason: 'created', backupTimestamp: timestamp };
  } catch (err) {
    log('gate-backup-failed', { error: errorMessage(err) });
    return { allowed: false, reason: 'failed', error: err instanceof Error ? err : new Error(errorMessage(err)) };
  }
}
