/**
 * The automatic backup of the backup section: once the last automatic backup is more than 24 hours
 * old, one backup to every enabled destination, audit retention first. It counts as done when at
 * least one destination took the file; when every destination failed it stays due and the next
 * opening of the section tries again.
 *
 * Outside the desktop shell no file can be written without the user, so the automatic run writes
 * nothing and records no time either: a stored time there would read as a backup that never was.
 */

import type { ClinicDatabase } from '../../db';
import { runAuditRetention } from '../audit/retention';
import { errorMessage, logInfo } from '../log';
import { cleanupAllDestinations, getEnabledBackupDestinations, writeBackupToDestinations, type BackupFanOutResult } from './destinations';
import { acquireBackupOperation, currentBackupOperation, releaseBackupOperation } from './operationSlot';

export const AUTO_BACKUP_LAST_KEY = 'morvid_auto_backup_last';
export const AUTO_BACKUP_INTERVAL_MS = 86_400_000;

export function isAutoBackupDue(now: number = Date.now()): boolean {
  let stored: string | null;
  try {
    stored = localStorage.getItem(AUTO_BACKUP_LAST_KEY);
  } catch {
    console.error('[Morvid]', {
      context: 'backup',
      action: 'auto-backup-due-check-failed',
      note: 'assuming due — a backup is cheaper than silently never backing up',
    });
    return true;
  }
  if (stored === null || !/^\d+$/.test(stored.trim())) return true;
  return now - Number(stored.trim()) > AUTO_BACKUP_INTERVAL_MS;
}

export function markAutoBackupDone(now: number = Date.now()): void {
  try {
    localStorage.setItem(AUTO_BACKUP_LAST_KEY, String(now));
  } catch {
    console.error('[Morvid] Failed to persist auto-backup timestamp');
  }
}

export type AutoBackupOutcome = 'no-db' | 'not-due' | 'busy' | 'done' | 'all-failed' | 'browser' | 'error';

export const failedDestinations = (results: readonly BackupFanOutResult[]) =>
  results.filter((r) => !r.ok).map((r) => ({ id: r.destinationId, label: r.label, error: r.error }));

export async function runAutoBackup(db: ClinicDatabase | null, inDesktopShell: boolean): Promise<AutoBackupOutcome> {
  if (!db) {
    console.info('[Morvid] Auto-backup skipped — no db');
    return 'no-db';
  }
  if (!isAutoBackupDue()) return 'not-due';
  if (!acquireBackupOperation('backup')) {
    console.info('[Morvid] Auto-backup skipped — backup/restore already in progress', { current: currentBackupOperation() });
    return 'busy';
  }
  try {
    await runAuditRetention(db, {
      onProgress: ({ current, total }) => logInfo({ context: 'auto-backup', action: 'archiving-audit-logs', current, total }),
    });
    if (!inDesktopShell) {
      logInfo({ context: 'auto-backup', action: 'browser-no-file' });
      return 'browser';
    }
    const destinations = getEnabledBackupDestinations();
    const results = await writeBackupToDestinations(db, destinations);
    await cleanupAllDestinations(destinations, results);
    const succeeded = results.filter((r) => r.ok).length;
    console.info('[Morvid] Auto-backup completed', { native: true, configured: destinations.length, succeeded, failed: failedDestinations(results) });
    if (succeeded > 0) {
      markAutoBackupDone();
      return 'done';
    }
    console.info('[Morvid] Auto-backup failed — every destination failed, will retry on next check');
    return 'all-failed';
  } catch (err) {
    console.error('[Morvid] Auto-backup failed', { error: errorMessage(err) });
    return 'error';
  } finally {
    releaseBackupOperation('backup');
  }
}

