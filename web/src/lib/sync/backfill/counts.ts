/**
 * The back-fill's progress: per collection the number of documents stored here and the hub's count,
 * read once per replication run and kept until the teardown (or a re-sync) clears them; the sync
 * status shows their sums.
 */

import type { RxCollection } from 'rxdb';
import { errorMessage, logInfo } from '../../log';
import { countStoredDocuments } from '../convergence/digest';
import { hubGet } from '../replication/hubCommands';
import { noteReadRefusal } from '../status/refusals';
import { patchSyncStatus } from '../status/syncStatus';

export interface BackfillCounts {
  synced: number;
  total: number;
}

const counts = new Map<string, BackfillCounts>();

export function cachedBackfillCounts(name: string): BackfillCounts | undefined {
  return counts.get(name);
}

export function clearBackfillCounts(): void {
  counts.clear();
}

export function setBackfillCounts(name: string, value: BackfillCounts): void {
  counts.set(name, value);
}

/** The sums over every collection with counts. */
export function publishBackfillProgress(): void {
  let synced = 0;
  let total = 0;
  for (const c of counts.values()) {
    synced += c.synced;
    total += c.total;
  }
  patchSyncStatus({ backfillProgress: { synced, total } });
}

export async function localStoredCount(name: string, collection: RxCollection): Promise<number> {
  try {
    return await countStoredDocuments(collection);
  } catch (err) {
    logInfo({ context: 'backfill', action: 'local-count-failed', collection: name, error: errorMessage(err) });
    return 0;
  }
}

/** The collection's counts, read from the hub and the storage the first time in a run. */
export async function backfillCountsOf(
  name: string,
  collection: RxCollection,
  hub: { hubBaseUrl: string; clinicId: string },
): Promise<BackfillCounts> {
  const cached = counts.get(name);
  if (cached) return cached;
  let total = 0;
  try {
    const reply = await hubGet<{ count?: unknown }>(hub.hubBaseUrl, `/${name}/count`, hub.clinicId);
    if (typeof reply?.count === 'number' && Number.isFinite(reply.count)) total = reply.count;
  } catch (err) {
    noteReadRefusal(err, { collectionName: name, source: 'hub-count' });
    logInfo({ context: 'backfill', action: 'hub-count-failed', collection: name, error: errorMessage(err) });
  }
  const value = { synced: await localStoredCount(name, collection), total };
  counts.set(name, value);
  return value;
}
