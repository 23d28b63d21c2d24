/**
 * Supersession counters: how often a local write had to give way to the hub's copy because the hub
 * still held the state this device started from (the causality concede of the merge). A restore
 * resets them when it begins and, for five minutes, every supersession is attributed to it (the
 * restore summary reports them); the rest count as unattributed, which the sync popover warns about.
 */

import { BehaviorSubject } from 'rxjs';
import { logInfo } from '../../log';

export const RESTORE_WINDOW_MS = 300_000;
const LOG_CAP = 200;

export interface UnattributedSupersessions {
  count: number;
  lastAt: number | null;
}

export interface RestoreContext {
  operationId: string;
  restoreMode: string;
  backupCreatedAt: number;
  resetAt: number;
}

export const supersededCount = new BehaviorSubject<number>(0);
export const unattributedSupersessions = new BehaviorSubject<UnattributedSupersessions>({ count: 0, lastAt: null });

let total = 0;
let unattributed: UnattributedSupersessions = { count: 0, lastAt: null };
let logged = 0;
let restoreContext: RestoreContext | null = null;
let publishScheduled = false;

/** The restore that is still within its window, or null. */
export function activeRestoreContext(now: number = Date.now()): RestoreContext | null {
  if (!restoreContext) return null;
  return now - restoreContext.resetAt < RESTORE_WINDOW_MS ? restoreContext : null;
}

// Bursts of merges publish once, after the current run of synchronous work, and only on change.
function schedulePublish(): void {
  if (publishScheduled) return;
  publishScheduled = true;
  queueMicrotask(() => {
    publishScheduled = false;
    if (supersededCount.getValue() !== total) supersededCount.next(total);
    const current = unattributedSupersessions.getValue();
    if (current.count !== unattributed.count || current.lastAt !== unattributed.lastAt) {
      unattributedSupersessions.next({ ...unattributed });
    }
  });
}

export function countSupersession(collection: string, documentId: string): void {
  const now = Date.now();
  const context = activeRestoreContext(now);
  total += 1;
  if (!context) unattributed = { count: unattributed.count + 1, lastAt: now };
  if (logged < LOG_CAP) {
    logged += 1;
    logInfo({ context: 'supersession', collection, id: documentId, ...(context ? { operationId: context.operationId } : {}) });
  }
  schedulePublish();
}

/** Called when a restore begins: counters to zero, a new operation id, the restore's window opens. */
export function resetSupersession(restoreMode: string, backupCreatedAt: number): void {
  total = 0;
  unattributed = { count: 0, lastAt: null };
  logged = 0;
  restoreContext = { operationId: crypto.randomUUID(), restoreMode, backupCreatedAt, resetAt: Date.now() };
  supersededCount.next(0);
  unattributedSupersessions.next({ count: 0, lastAt: null });
}

/** Tests start from a page that never restored. */
export function resetSupersessionStateForTests(): void {
  total = 0;
  unattributed = { count: 0, lastAt: null };
  logged = 0;
  restoreContext = null;
  supersededCount.next(0);
  unattributedSupersessions.next({ count: 0, lastAt: null });
}
