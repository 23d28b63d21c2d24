/**
 * The pull and push handlers that the replication facility calls for one wired collection. A pull
 * asks the hub for the page after the checkpoint (the working set during the collection's first
 * pass), holds when the schema versions disagree, and keeps the first-pass and progress
 * bookkeeping; a push sends up to 10 changed documents with the hub copies they were based on and
 * hands the hub's refusals back for merging. Both write nothing once the replication they belong
 * to has been torn down. Before it asks for a page, a pull waits while too many pulled documents
 * are not yet written (backpressure.ts); after a pulled write failed it answers empty pages until
 * the pulls start again from the persisted checkpoint (writeGuard.ts).
 */

import { getAssumedMasterState } from 'rxdb';
import type { ReplicationPullHandler, ReplicationPushHandler, RxCollection, RxStorageInstanceReplicationState, WithDeleted } from 'rxdb';
import { logInfo } from '../../log';
import { noteReadRefusal } from '../status/refusals';
import { markLegActivity, logLeg } from '../status/legs';
import { accountPush } from '../status/pendingCount';
import { errorText, safeErrorText } from '../status/hubErrors';
import { patchSyncStatus, recoverStatusLatch, syncStatus } from '../status/syncStatus';
import { unpendingCollections, replicatedCollections } from '../collections';
import { verifyConvergence } from '../convergence/verify';
import { engine, pass1Completions, type HubCheckpoint, type LanSyncTarget } from './engineState';
import { lanSyncPull, lanSyncPush, pullArgs } from './hubCommands';
import { hubRunsInstance } from './instanceCheck';
import { fromHubForm, toHubForm } from './hubForm';
import { checkSchemaVersions } from './schemaCheck';
import { limits, sameCheckpoint, type PullBackpressure } from './backpressure';
import type { PulledWriteGuard } from './writeGuard';
import type { MetaStorage } from './metaRows';
import { recordOwnEdits, recordPulledChanges } from './ownEdits';
import { mergeStaleCopies } from '../backfill/pulledWrites';

type Doc = Record<string, unknown>;

export interface HandlerScope {
  target: LanSyncTarget;
  name: string;
  collection: RxCollection;
  /** The engine generation the replication was wired in. */
  generation: number;
  /** The boot nonce of the hub instance it was wired to (null: the hub named none). */
  hubNonce?: string | null;
  /** What this replication pulled and the facility has not yet written. */
  writes: PullBackpressure;
  /** Holds the pulled writes back after one failed (writeGuard.ts). */
  guard: PulledWriteGuard;
  /** The facility's state of this replication, once it has started. */
  state?(): RxStorageInstanceReplicationState<Doc> | undefined;
}

const EMPTY_CHECKPOINT: HubCheckpoint = { id: '', updatedAt: 0, seq: 0 };
const LOG_EVERY_PAGES = 100;
export const PUSH_REPLY_NOT_A_LIST = 'Hub push answered without a list of refused documents';
export const PUSH_REFUSED_BY_ANOTHER_INSTANCE = 'Hub push refused by another hub instance than the one wired to';

const localForm = (doc: Doc, collection: RxCollection) => fromHubForm(doc, collection) as WithDeleted<Doc>;

function current(scope: HandlerScope): boolean {
  return engine.generation === scope.generation;
}

/** First-pass pages widen the collection's range over the documents at or above the working-set cutoff. */
export function recordPass1Page(name: string, documents: Doc[], reply: { cutoff?: number | null }): void {
  if (!('cutoff' in reply)) logInfo({ context: 'digest', action: 'pass1-range-no-cutoff-echoed', collection: name });
  const cutoff = typeof reply.cutoff === 'number' ? reply.cutoff : null;
  let range = engine.pass1Ranges.get(name);
  for (const doc of documents) {
    const updatedAt = doc.updatedAt;
    if (typeof updatedAt !== 'number' || !Number.isFinite(updatedAt)) continue;
    if (cutoff !== null && updatedAt < cutoff) continue;
    range = range
      ? { minUpdatedAt: Math.min(range.minUpdatedAt, updatedAt), maxUpdatedAt: Math.max(range.maxUpdatedAt, updatedAt) }
      : { minUpdatedAt: updatedAt, maxUpdatedAt: updatedAt };
  }
  if (range) engine.pass1Ranges.set(name, range);
}

/** The first-pass documents a page brought, up to the collection's counted share of the progress. */
export function countPass1Pulled(name: string, count: number): void {
  const entry = engine.pass1Progress.get(name);
  const added = entry ? Math.max(0, Math.min(count, entry.counted - entry.pulled)) : 0;
  if (entry) entry.pulled += added;
  if (added === 0) return;
  const progress = syncStatus.getValue().batchProgress;
  patchSyncStatus({ batchProgress: { ...progress, synced: progress.synced + added } });
}

function endPass1(scope: HandlerScope): void {
  const { name, target } = scope;
  // The pass pulled the working set: the rest of the collection's count is not waited for.
  const entry = engine.pass1Progress.get(name);
  if (entry) countPass1Pulled(name, entry.counted - entry.pulled);
  engine.pass1DoneCollections.add(name);
  pass1Completions.next(name);
  const present = replicatedCollections.filter((c) => c in target.db.collections);
  if (present.every((c) => engine.pass1DoneCollections.has(c))) patchSyncStatus({ pass1Hint: false });
  const range = engine.pass1Ranges.get(name);
  if (!range) return;
  engine.pass1Ranges.delete(name);
  const verify = () =>
    verifyConvergence(name, range, { db: target.db, hubBaseUrl: target.hubBaseUrl, clinicId: target.clinicId }).catch((err: unknown) => {
      noteReadRefusal(err, { collectionName: name, source: 'digest-pass1' });
      logInfo({ context: 'digest', action: 'verify-convergence-error', collection: name, error: errorText(err) });
    });
  // The pass's last pages are still being written: compared now, the range would differ for
  // certain, and the read of the whole range would hold those writes back behind it (and be made
  // again on the retry). So the comparison starts once they are written or the wait gives up; a
  // sync torn down meanwhile is not compared (its target is gone).
  if (scope.writes.pending() === 0) void verify();
  else
    void scope.writes.whenWritten(() => !current(scope)).then((outcome) => {
      if (outcome !== 'cancelled') void verify();
    });
}

/**
 * After a failed pulled write: true when this pull starts from the persisted checkpoint again (the
 * writes of the run that failed are all over by then), false while that run is still going: it
 * gets an empty page, which ends it.
 */
function resumedAfterFailedWrite(scope: HandlerScope, checkpoint: HubCheckpoint | undefined): boolean {
  if (scope.guard.failed() === null) return true;
  if (!sameCheckpoint(checkpoint, scope.writes.persisted())) return false;
  scope.guard.clear();
  scope.writes.reset();
  logInfo({ context: 'lan-sync', action: 'pull-resumed-after-failed-write', collection: scope.name, checkpointSeq: checkpoint?.seq ?? 0 });
  return true;
}

export function makePullHandler(scope: HandlerScope): ReplicationPullHandler<Doc, HubCheckpoint> {
  const { name, target, collection } = scope;
  return async (checkpoint, batchSize) => {
    if (!resumedAfterFailedWrite(scope, checkpoint)) return { documents: [], checkpoint: checkpoint ?? EMPTY_CHECKPOINT };
    if (scope.writes.mustWait()) {
      const unwritten = scope.writes.pending();
      const started = Date.now();
      const outcome = await scope.writes.wait(() => !current(scope) || scope.guard.failed() !== null);
      if (outcome === 'cancelled') {
        // A write that failed meanwhile also ends the wait, and with it the run.
        return { documents: [], checkpoint: checkpoint ?? EMPTY_CHECKPOINT };
      }
      if (outcome === 'timed-out') {
        logInfo({ context: 'lan-sync', action: 'pull-write-wait-timeout', collection: name, unwritten, bound: limits.bound, waitedMs: Date.now() - started });
      }
    }
    const pass1 = !engine.pass1DoneCollections.has(name);
    if (pass1) patchSyncStatus({ pass1Hint: true });
    const drainRun = engine.drainRuns.get(name) ?? 0;
    const logEnter = drainRun % LOG_EVERY_PAGES === 0;
    const tick = engine.tick;
    if (logEnter) {
      logLeg('pull-enter', {
        collection: name,
        tick,
        checkpointUpdatedAt: checkpoint?.updatedAt ?? 0,
        checkpointSeq: checkpoint?.seq,
        batchSize,
        pass1,
        drainRun,
      });
    }
    const args = pullArgs(target, name, checkpoint, batchSize);
    if (pass1) args.filterMode = 'working-set';
    let reply;
    try {
      reply = await lanSyncPull(args);
    } catch (err) {
      engine.drainRuns.set(name, 0);
      logLeg('pull-exit', { reason: 'threw', collection: name, tick, count: 0, drainRun, error: safeErrorText(err) });
      throw err;
    }
    const held = { documents: [] as WithDeleted<Doc>[], checkpoint: checkpoint ?? EMPTY_CHECKPOINT };
    if (!current(scope)) return held;

    const verdict = checkSchemaVersions(target.db, name, reply);
    if (verdict !== 'go') {
      engine.drainRuns.set(name, 0);
      logLeg('pull-exit', { reason: verdict, collection: name, tick, count: 0, drainRun });
      return held;
    }
    const documents = reply.documents ?? [];
    if (documents.length > 0 && !pass1) {
      if (!(await hubRunsInstance(scope.target, scope.hubNonce, name))) {
        engine.drainRuns.set(name, 0);
        logLeg('pull-exit', { reason: 'another-hub-instance', collection: name, tick, count: 0, drainRun });
        return held;
      }
      if (!current(scope)) return held;
    }
    if (pass1 && documents.length > 0) recordPass1Page(name, documents, reply);
    if (pass1 && documents.length === 0) endPass1(scope);

    patchSyncStatus({ lastSyncedAt: Date.now() });
    recoverStatusLatch('pull-success', { collectionName: name });
    markLegActivity(name);
    if (documents.length > 0) {
      if (pass1) countPass1Pulled(name, documents.length);
      logLeg('pull-received', { collection: name, count: documents.length });
    }
    const full = documents.length >= batchSize;
    engine.drainRuns.set(name, full ? drainRun + 1 : 0);
    if (logEnter || !full) logLeg('pull-exit', { reason: 'ok', collection: name, tick, count: documents.length, drainRun });
    const next = reply.checkpoint ?? held.checkpoint;
    scope.writes.handed(next, documents.length);
    // A page short of the batch drained the working set: the pass is over. Waiting for an empty
    // page instead would never end it while the devices' heartbeats bring a copy on every tick.
    if (pass1 && documents.length > 0 && !full) endPass1(scope);
    const page = await withoutStaleCopies(scope, documents.map((doc) => localForm(doc, collection)));
    await notePulledChanges(scope, page);
    return { documents: page, checkpoint: next };
  };
}

/**
 * The page without the copies that are no later states of the bases of documents in step here: the
 * facility would take such a copy, a new hub instance's from a device that had not seen the base,
 * as the hub's change and undo what the base holds. They are merged in and pushed instead.
 */
async function withoutStaleCopies(scope: HandlerScope, page: WithDeleted<Doc>[]): Promise<WithDeleted<Doc>[]> {
  const state = scope.state?.();
  if (!state) return page;
  return (await mergeStaleCopies(scope.name, scope.collection, state, page)) as WithDeleted<Doc>[];
}

/** Records the earlier values of the bases the pulled copies replace (ownEdits.ts); a failure only costs that record. */
async function notePulledChanges(scope: HandlerScope, page: Doc[]): Promise<void> {
  const state = scope.state?.();
  if (!state || state.skipStoringPullMeta || page.length === 0) return;
  const primaryPath = scope.collection.schema.primaryPath as string;
  try {
    const bases = await getAssumedMasterState(state, page.map((doc) => String(doc[primaryPath])));
    const pulled = page.flatMap((copy) => {
      const id = String(copy[primaryPath]);
      const base = bases[id]?.docData as Doc | undefined;
      return base ? [{ id, copy, base }] : [];
    });
    await recordPulledChanges(state.input.metaInstance as unknown as MetaStorage, pulled, scope.target.db.token);
  } catch (err) {
    logInfo({ context: 'lan-sync', action: 'pulled-changes-record-failed', collection: scope.name, error: safeErrorText(err) });
  }
}

/**
 * Records the fields that the accepted rows changed, and the earlier values that the refused rows'
 * hub copies replace: such a copy becomes the document's base as a pulled one does (ownEdits.ts).
 * A failure only costs that record.
 */
async function noteOwnEdits(scope: HandlerScope, rows: { newDocumentState: Doc; assumedMasterState?: Doc | null }[], refused: Doc[]): Promise<void> {
  const state = scope.state?.();
  if (!state || state.skipStoringPullMeta) return;
  const { collection } = scope;
  const primaryPath = collection.schema.primaryPath as string;
  const rowOf = (id: string) => rows.find((row) => String(row.newDocumentState[primaryPath]) === id);
  // A refused row whose hub copy is the very state sent went up before (its answer was lost).
  const refusedCopies = refused.filter((doc) => {
    const sent = rowOf(String(doc[primaryPath]))?.newDocumentState;
    return !sent || sent.hlc !== doc.hlc || sent.updatedAt !== doc.updatedAt;
  });
  const refusedIds = new Set(refusedCopies.map((doc) => String(doc[primaryPath])));
  const accepted = rows
    .filter((row) => row.assumedMasterState && !refusedIds.has(String(row.newDocumentState[primaryPath])))
    .map((row) => ({ id: String(row.newDocumentState[primaryPath]), pushed: row.newDocumentState, over: row.assumedMasterState as Doc }));
  const replaced = refusedCopies.flatMap((doc) => {
    const id = String(doc[primaryPath]);
    const base = rowOf(id)?.assumedMasterState;
    return base ? [{ id, copy: localForm(doc, collection) as Doc, base }] : [];
  });
  const storage = state.input.metaInstance as unknown as MetaStorage;
  try {
    await recordOwnEdits(storage, accepted, scope.target.db.token);
    await recordPulledChanges(storage, replaced, scope.target.db.token);
  } catch (err) {
    logInfo({ context: 'lan-sync', action: 'own-edits-record-failed', collection: scope.name, error: safeErrorText(err) });
  }
}

export function makePushHandler(scope: HandlerScope): ReplicationPushHandler<Doc> {
  const { name, target, collection } = scope;
  const primaryPath = collection.schema.primaryPath as string;
  return async (rows) => {
    const schemaVersion = collection.schema.version;
    const hubRows = rows.map((row) => ({
      newDocumentState: toHubForm(row.newDocumentState as Doc, collection),
      assumedMasterState: row.assumedMasterState ? toHubForm(row.assumedMasterState as Doc, collection) : row.assumedMasterState,
      schemaVersion,
    }));
    const conflicts = await lanSyncPush({ hubBaseUrl: target.hubBaseUrl, clinicId: target.clinicId, collection: name, rows: hubRows });
    // Anything but a list would mark every row as applied: treat it as the failure it is.
    if (!Array.isArray(conflicts)) throw new Error(PUSH_REPLY_NOT_A_LIST);
    const refused = conflicts;
    if (!current(scope)) return refused.map((doc) => localForm(doc, collection));
    // Refusals are merged against the bases: only those of the instance they were agreed with.
    if (refused.length > 0 && !(await hubRunsInstance(target, scope.hubNonce, name))) throw new Error(PUSH_REFUSED_BY_ANOTHER_INSTANCE);
    if (!unpendingCollections.has(name)) {
      accountPush(name, primaryPath, rows as { newDocumentState: Doc }[], refused);
    }
    await noteOwnEdits(scope, rows as { newDocumentState: Doc; assumedMasterState?: Doc | null }[], refused);
    logLeg('push', { collection: name, count: rows.length });
    recoverStatusLatch('push-success', { collectionName: name });
    markLegActivity(name);
    return refused.map((doc) => localForm(doc, collection));
  };
}
