/**
 * A closed storage connection (the web view's database went away under a running replication)
 * cannot be repaired in place: the first one seen is latched for the page's life, logged once, and
 * raises needs-restart; replication refuses to start against it afterwards.
 */

import { wiredReplications } from '../replication/engineState';
import { errorText } from './hubErrors';
import { raiseImpediment } from './syncStatus';

let closedAt: number | null = null;

// Dexie reports a closed database by name; RxDB's storage and IndexedDB itself by message.
const CLOSED_MESSAGES = [/DatabaseClosedError/, /RxStorageInstanceDexie is closed/, /database connection is closing/i, /Database has been closed/i];

export function isStorageClosedError(error: unknown): boolean {
  if (!error) return false;
  if (typeof error === 'object' && (error as { name?: unknown }).name === 'DatabaseClosedError') return true;
  const text = errorText(error);
  return CLOSED_MESSAGES.some((pattern) => pattern.test(text));
}

export function noteStorageClosed(error: unknown, where: string, collection?: string): void {
  if (closedAt !== null || !isStorageClosedError(error)) return;
  closedAt = Date.now();
  const wired = wiredReplications();
  console.error('[Morvid]', {
    context: 'lan-sync',
    action: 'storage-closed-detected',
    where,
    error: errorText(error),
    collection: collection ?? null,
    replicationsActive: wired.size,
    inFlight: collection === undefined ? null : wired.has(collection),
  });
  raiseImpediment('needs-restart');
}

export function storageClosedDetected(): boolean {
  return closedAt !== null;
}

/** Tests start from a page whose storage never closed. */
export function resetStorageClosedForTests(): void {
  closedAt = null;
}
