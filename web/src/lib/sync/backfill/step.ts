/**
 * One collection's history walk: pages of 50 documents from the hub, newest to oldest, strictly
 * before the saved cursor, written here, the cursor moved to the page's oldest document, and each
 * page checked by a digest of its updatedAt span. The walk pauses while the disk has less than
 * 500 MiB free (an unknown answer counts as full) and ends when the hub has nothing older.
 *
 * A document of a page that the local write refuses is not passed: the cursor stops at the last
 * document before it, the walk ends for now, and the next scan asks for that part again. So a
 * collection is complete only when every document of its history was written here.
 */

import type { RxCollection } from 'rxdb';
import type { ClinicDatabase } from '../../../db';
import { invoke } from '../../desktop';
import { errorMessage, logInfo } from '../../log';
import { verifyConvergence } from '../convergence/verify';
import { lanSyncBackfillPull } from '../replication/hubCommands';
import { noteReadRefusal } from '../status/refusals';
import { patchSyncStatus, syncStatus } from '../status/syncStatus';
import { markBackfillComplete, readBackfillState, saveBackfillCursor, type BackfillState } from './backfillState';
import { backfillCountsOf, cachedBackfillCounts, publishBackfillProgress, setBackfillCounts } from './counts';
import { writePulledDocuments } from './pulledWrites';

export const BACKFILL_PAGE_SIZE = 50;
export const LOW_DISK_BYTES = 524_288_000;

export interface BackfillContext {
  db: ClinicDatabase;
  hubBaseUrl: string;
  clinicId: string;
  collectionName: string;
}

export type StepResult =
  | { status: 'already-complete' }
  | { status: 'paused-low-disk' }
  | { status: 'complete' }
  | { status: 'continue'; written: number }
  /** Some documents of the page were refused; the walk resumes before them at the next scan. */
  | { status: 'write-refused'; refused: number };

export type LoopResult = StepResult | { status: 'stopped' };

function log(action: string, fields: Record<string, unknown>): void {
  logInfo({ context: 'backfill', action, ...fields });
}

/** Bytes free for the application's data; -1 when unknown (also when the question fails). */
async function freeDiskBytes(): Promise<number> {
  try {
    const free = await invoke<number>('get_free_disk_space');
    return typeof free === 'number' && Number.isFinite(free) ? free : -1;
  } catch {
    return -1;
  }
}

function collectionOf(db: ClinicDatabase, name: string): RxCollection {
  const collection = (db.collections as unknown as Record<string, RxCollection | undefined>)[name];
  if (!collection) throw new Error(`backfill: no local collection ${name}`);
  return collection;
}

/**
 * One page of the walk. `known` is the saved state as the previous step of the same walk left it
 * (the loop keeps it instead of reading the store again for every page); the step keeps it current.
 */
export async function backfillStep(context: BackfillContext, known?: BackfillState): Promise<StepResult> {
  const { db, hubBaseUrl, clinicId, collectionName: name } = context;
  const collection = collectionOf(db, name);
  const state = known ?? (await readBackfillState());
  if (state.complete[name]) {
    if (!cachedBackfillCounts(name)) {
      await backfillCountsOf(name, collection, context);
      publishBackfillProgress();
    }
    return { status: 'already-complete' };
  }
  const freeBytes = await freeDiskBytes();
  if (freeBytes < LOW_DISK_BYTES) {
    if (syncStatus.getValue().backfillPaused !== 'low-disk') patchSyncStatus({ backfillPaused: 'low-disk' });
    log('paused-low-disk', { collection: name, freeBytes });
    return { status: 'paused-low-disk' };
  }
  if (syncStatus.getValue().backfillPaused === 'low-disk') patchSyncStatus({ backfillPaused: null });

  const counts = await backfillCountsOf(name, collection, context);
  const cursor = state.cursors[name];
  const reply = await lanSyncBackfillPull({
    hubBaseUrl,
    clinicId,
    collection: name,
    limit: BACKFILL_PAGE_SIZE,
    ...(cursor ? { beforeUpdatedAt: cursor.updatedAt, beforeId: cursor.id } : {}),
  });
  const documents = reply?.documents ?? [];
  if (documents.length === 0) {
    await markBackfillComplete(name);
    state.complete[name] = true;
    if (counts.total > 0) {
      setBackfillCounts(name, { synced: counts.total, total: counts.total });
      publishBackfillProgress();
    }
    log('complete', { collection: name });
    return { status: 'complete' };
  }

  const { added, errors } = await writePulledDocuments(name, collection, documents);
  const refused = new Set(errors.map((e) => e.id));
  const firstRefused = refused.size > 0 ? documents.findIndex((d) => refused.has(String(d.id))) : -1;
  // The cursor never passes a refused document: it stops at the last one written before it.
  const through = firstRefused === -1 ? documents.length : firstRefused;
  if (through > 0) {
    const oldest = documents[through - 1];
    const nextCursor = { updatedAt: Number(oldest.updatedAt), id: String(oldest.id) };
    await saveBackfillCursor(name, nextCursor);
    state.cursors[name] = nextCursor;
  }
  // The stored count grows by the documents that were new here: counting the whole collection
  // again after every page would make a long history quadratic.
  setBackfillCounts(name, { synced: counts.synced + added, total: counts.total });
  publishBackfillProgress();
  if (refused.size > 0) {
    log('batch-refused', { collection: name, count: documents.length, refused: refused.size });
    return { status: 'write-refused', refused: refused.size };
  }
  log('batch-written', { collection: name, count: documents.length });

  const stamps = documents.map((d) => Number(d.updatedAt)).filter(Number.isFinite);
  if (stamps.length > 0) {
    const range = { minUpdatedAt: Math.min(...stamps), maxUpdatedAt: Math.max(...stamps) };
    verifyConvergence(name, range, { db, hubBaseUrl, clinicId }).catch((err: unknown) => {
      noteReadRefusal(err, { collectionName: name, source: 'digest-backfill' });
      logInfo({ context: 'digest', action: 'verify-convergence-error', collection: name, error: errorMessage(err) });
    });
  }
  return { status: 'continue', written: documents.length };
}

const zeroDelay = () => new Promise<void>((resolve) => setTimeout(resolve, 0));

/** Steps until the history is in, the walk pauses, or shouldStop says so. */
export async function runBackfillLoop(
  context: BackfillContext,
  yieldNow: () => Promise<void> = zeroDelay,
  shouldStop: () => boolean = () => false,
): Promise<LoopResult> {
  let state: BackfillState | undefined;
  for (;;) {
    if (shouldStop()) {
      log('loop-stopped', { collection: context.collectionName });
      return { status: 'stopped' };
    }
    state ??= await readBackfillState();
    const result = await backfillStep(context, state);
    if (result.status !== 'continue') return result;
    await yieldNow();
  }
}
