/**
 * The pending count: how many documents this device wrote that the hub has not yet taken. Write
 * hooks add a document's key (collection + ":" + primary key) on every insert and save made
 * through a collection; a push removes the keys whose written state the hub accepted or
 * superseded. The count falls only for keys actually removed, so it always equals the number of
 * documents still to send; a key written again while its push was on the way stays pending until
 * the newer state is sent. Storage-level writes (pulled pages, restores) never count.
 */

import type { RxCollection } from 'rxdb';
import { assertWritesAllowed, compareHlc, compareHlcStrict, type ClinicDatabase } from '../../../db';
import { logInfo, logInfoOnChange, resetLoggedStatesUnder } from '../../log';
import { unpendingCollections } from '../collections';
import { patchSyncStatus, syncStatus } from './syncStatus';

type Doc = Record<string, unknown>;

/** Pending keys and the clock stamp of the latest local write of each. */
const pending = new Map<string, string | undefined>();
let count = 0;
let publishScheduled = false;

function log(action: string, fields: Record<string, unknown> = {}): void {
  logInfo({ context: 'lan-sync', action, ...fields });
}

// A burst of writes publishes once, after the current run of synchronous work.
function schedulePublish(): void {
  if (publishScheduled) return;
  publishScheduled = true;
  queueMicrotask(() => {
    publishScheduled = false;
    if (syncStatus.getValue().pendingCount !== count) patchSyncStatus({ pendingCount: count });
  });
}

function stampOf(doc: Doc | undefined): string | undefined {
  return typeof doc?.hlc === 'string' ? doc.hlc : undefined;
}

export function pendingKey(collection: string, primaryKey: unknown): string {
  return `${collection}:${String(primaryKey)}`;
}

function notePendingWrite(key: string, hlc: string | undefined): void {
  if (!pending.has(key)) count += 1;
  pending.set(key, hlc);
  schedulePublish();
}

/** Removes the key unless a newer local write than the one sent is still waiting. */
function removeIfSent(key: string, sentHlc: string | undefined): boolean {
  if (!pending.has(key)) return false;
  const latest = pending.get(key);
  if (latest !== undefined && sentHlc !== undefined && compareHlc(latest, sentHlc) > 0) return false;
  pending.delete(key);
  return true;
}

function lower(removed: number): void {
  if (removed === 0) return;
  const from = count;
  count = Math.max(0, count - removed);
  if (from > 0 && count === 0) log('pending-count-zeroed', { from });
  schedulePublish();
}

export function attachPendingCountHooks(db: ClinicDatabase): void {
  for (const [name, collection] of Object.entries(db.collections) as [string, RxCollection][]) {
    if (unpendingCollections.has(name)) continue;
    if (typeof collection.preInsert !== 'function' || typeof collection.preSave !== 'function') continue;
    const primaryPath = collection.schema.primaryPath as string;
    const hook = (data: Doc) => {
      // A write the version block refuses never reaches the hub: refuse it here before counting it.
      assertWritesAllowed(name);
      notePendingWrite(pendingKey(name, data[primaryPath]), stampOf(data));
    };
    collection.preInsert(hook, false);
    collection.preSave(hook, false);
  }
  log('pending-count-hooks-attached');
}

export interface PushedRow {
  newDocumentState: Doc;
}

/** After a push: the rows the hub applied, or whose state a newer hub copy superseded, are sent. */
export function accountPush(collection: string, primaryPath: string, rows: readonly PushedRow[], conflicts: readonly Doc[]): void {
  const byId = new Map<string, Doc>();
  for (const conflict of conflicts) byId.set(String(conflict.id), conflict);
  let accepted = 0;
  let superseded = 0;
  let removed = 0;
  for (const row of rows) {
    const primaryKey = row.newDocumentState[primaryPath];
    const key = pendingKey(collection, primaryKey);
    const sentHlc = stampOf(row.newDocumentState);
    const conflict = byId.get(String(primaryKey));
    if (conflict) {
      const order = compareHlcStrict(sentHlc, stampOf(conflict));
      if (order === null || order >= 0) continue; // the merged state is pushed again later
      superseded += 1;
    } else {
      accepted += 1;
    }
    if (removeIfSent(key, sentHlc)) removed += 1;
  }
  lower(removed);
  // Each push lowers the count: written when a collection's pushes start to be superseded or to
  // meet conflicts (or stop), not for every push.
  logInfoOnChange(
    `pending-count-decremented:${collection}`,
    { context: 'lan-sync', action: 'pending-count-decremented', collection, by: removed, accepted, superseded, conflicts: conflicts.length, remaining: count },
    ['by', 'accepted', 'remaining'],
  );
}

/**
 * A refused row whose merge settled on the hub's copy is never pushed again: it is sent as far as
 * this device is concerned.
 */
export function settlePendingWrite(collection: string, primaryKey: unknown, sentHlc: string | undefined): void {
  if (removeIfSent(pendingKey(collection, primaryKey), sentHlc)) lower(1);
}

export function getPendingCount(): number {
  return count;
}

export function isPending(collection: string, primaryKey: unknown): boolean {
  return pending.has(pendingKey(collection, primaryKey));
}

export function resetPendingCount(): void {
  if (count !== 0 || pending.size > 0) log('pending-count-reset', { from: count });
  pending.clear();
  count = 0;
  resetLoggedStatesUnder('pending-count-decremented:');
  schedulePublish();
}
