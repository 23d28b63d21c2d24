/**
 * The restore marker "morvid.restore.incomplete" in local storage: {startedAt, mode} while a
 * restore has not finished cleanly. While it is present this device does not share its data with
 * the clinic (replication refuses to start), so a half-restored database never spreads; it
 * survives restarts and is cleared only by a restore that finished without a single failed record,
 * or by an administrator's explicit override.
 *
 * Besides the stored value the window keeps an observable copy (also following other windows of
 * this origin) and `restoreAttemptActive`, true while a restore of this window holds the marker.
 */

import { BehaviorSubject } from 'rxjs';
import { writeAuditEntry, type ClinicDatabase } from '../../db';
import { errorMessage, logInfo } from '../log';
import { RESTORE_INCOMPLETE_KEY } from '../sync';

/** The key replication checks before it starts (the engine refuses while it is present). */
export const RESTORE_MARKER_KEY = RESTORE_INCOMPLETE_KEY;
export const RESTORE_MARKER_UNAVAILABLE = 'backup.restoreMarkerUnavailable';

export type RestoreMode = 'full' | 'merge';

export interface RestoreMarker {
  startedAt: number;
  mode: RestoreMode;
}

function log(action: string, fields: Record<string, unknown> = {}): void {
  logInfo({ context: 'restore-marker', action, ...fields });
}

function readStored(): string | null {
  try {
    return localStorage.getItem(RESTORE_MARKER_KEY);
  } catch {
    return null;
  }
}

function parseMarker(text: string | null): RestoreMarker | null {
  if (text === null) return null;
  try {
    const value = JSON.parse(text) as Partial<RestoreMarker>;
    return { startedAt: Number(value?.startedAt ?? 0), mode: value?.mode === 'full' ? 'full' : 'merge' };
  } catch {
    // Unreadable, but present: still a restore that did not finish.
    return { startedAt: 0, mode: 'merge' };
  }
}

export const restoreMarker = new BehaviorSubject<RestoreMarker | null>(typeof localStorage === 'undefined' ? null : parseMarker(readStored()));
export const restoreAttemptActive = new BehaviorSubject<boolean>(false);

if (typeof window !== 'undefined' && typeof window.addEventListener === 'function') {
  window.addEventListener('storage', (event) => {
    if (event.key === RESTORE_MARKER_KEY || event.key === null) restoreMarker.next(parseMarker(readStored()));
  });
}

/** Writes the marker before a restore writes anything; fails when it cannot be written and read back. */
export function armRestoreMarker(mode: RestoreMode): void {
  const text = JSON.stringify({ startedAt: Date.now(), mode });
  try {
    localStorage.setItem(RESTORE_MARKER_KEY, text);
  } catch (err) {
    log('set-failed', { error: errorMessage(err) });
    throw new Error(RESTORE_MARKER_UNAVAILABLE);
  }
  if (readStored() !== text) {
    log('set-verify-mismatch');
    throw new Error(RESTORE_MARKER_UNAVAILABLE);
  }
  restoreMarker.next(parseMarker(text));
  restoreAttemptActive.next(true);
  log('set', { mode });
}

function removeStored(): void {
  try {
    localStorage.removeItem(RESTORE_MARKER_KEY);
  } catch {
    // nothing stored that could be removed
  }
}

export function clearRestoreMarker(): void {
  removeStored();
  restoreMarker.next(null);
  restoreAttemptActive.next(false);
  log('cleared');
}

/** The attempt is over but did not finish cleanly: the marker stays. */
export function endRestoreAttempt(): void {
  restoreAttemptActive.next(false);
  log('attempt-ended');
}

export function overrideRestoreMarker(reason: 'user-reconnect'): void {
  removeStored();
  restoreMarker.next(null);
  restoreAttemptActive.next(false);
  log('overridden', { reason });
}

export function hasRestoreMarker(): boolean {
  return readStored() !== null;
}

/** The audit row of an override, with the marker that was overridden. */
export function logRestoreIncompleteOverride(db: ClinicDatabase, userId: string, clinicId: string, marker: RestoreMarker): Promise<void> {
  return writeAuditEntry(
    db,
    userId,
    clinicId,
    'update',
    'staff',
    'restore',
    null,
    'restore_incomplete_override',
    null,
    JSON.stringify({ startedAt: marker.startedAt, mode: marker.mode }),
  );
}
