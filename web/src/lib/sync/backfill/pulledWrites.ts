/**
 * How documents fetched from the hub outside the live pulls (history back-fill pages, a hydrated
 * patient) enter this device: at storage level, so they keep the hub's hlc and updatedAt, write no
 * audit row and never count as pending. What happens to a document this device already holds
 * depends on its base, the state it last agreed with a hub (replication/bases.ts):
 *
 * - in step (the stored state is its base): the hub's copy replaces it, unless it is older by its
 *   clock than the base (a page read before a newer pull) or equal; the base becomes that copy
 *   ("older" and "newer" go by the copies' causal histories where both carry one: db/syncHistory.ts);
 * - an edit here not yet pushed: left alone when the hub's copy is no newer than the base (the
 *   edit was made on it), else merged with it against the base, written as a local change so that
 *   the merge is pushed; once the merge is stored, the hub's copy it holds becomes the base (as
 *   after a refused push), never before: a hub copy is not the base of an edit that does not hold it;
 * - never in step (no base): merged without one, written as a local change, the hub's copy
 *   recorded as its base (the merge holds it, and the next push must not merge blind again).
 *
 * New documents, and replaced ones, are written with the write context of the collection's running
 * replication, which its push side skips as its own pulled documents: otherwise every back-filled
 * page would be sent straight back to the hub it came from. The replication's push waits while this
 * runs, so a merge goes out against the base recorded here.
 *
 * With no replication wired the documents are merged without a base and written under the fetch
 * context, as a local change; the back-fill and hydration avoid that road (they wait for sync).
 */

import { getAssumedMasterState, getMetaWriteRow } from 'rxdb';
import type { RxCollection, RxConflictHandler, RxStorageInstanceReplicationState } from 'rxdb';
import { writeDocumentsAtStorage, type StorageWriteError, type StorageWriteOutcome } from '../../../db/storageWrite';
import { compareHlcStrict, hlcNow, hlcState, parseHlc } from '../../../db/hlc';
import { historyOrder, withHlc } from '../../../db/syncHistory';
import { logInfo } from '../../log';
import { currentTarget, namedHubNonce, wiredReplications } from '../replication/engineState';
import { hubRunsInstance } from '../replication/instanceCheck';
import type { MetaStorage } from '../replication/metaRows';
import { recordPulledChanges } from '../replication/ownEdits';
import { fromHubForm } from '../replication/hubForm';

type Doc = Record<string, unknown>;
type ReplicationState = RxStorageInstanceReplicationState<Doc>;

export const PULLED_WRITE_CONTEXT = 'morvid-hub-fetch';
const META_WRITE_CONTEXT = 'morvid-hub-fetch-meta';
const CONTEXT = 'morvid-pulled-write';

export interface PulledWriteOutcome {
  /** The documents as now stored (given, merged, or left as they were), in input order. */
  written: Doc[];
  /** How many were new here. */
  added: number;
  /** Documents with an edit here not yet pushed, merged against their base (their push follows). */
  merged: string[];
  /** Storage refusals: these documents are not (or not as the hub has them) on this device. */
  errors: StorageWriteError[];
}

/**
 * True when the hub's copy is not a later state of the base: by their causal histories, it lacks
 * writes the base holds (an earlier state, or one concurrent with it); without them, it is older by
 * its clock. Within one hub instance the copies of a document only move forward, so it is a page
 * read before the pull that brought the base, or a new instance's copy from a device that had not
 * seen the base.
 */
function isStaleHubCopy(hubCopy: Doc, base: Doc | undefined): boolean {
  if (!base) return false;
  const causal = historyOrder(hubCopy, base);
  if (causal) return causal === 'before' || causal === 'concurrent';
  const order = compareHlcStrict(hubCopy.hlc as string | undefined, base.hlc as string | undefined);
  return order !== null && order < 0;
}

/** True when the hub's copy holds a write the base does not (same clock: the same write). */
function isNewerHubCopy(hubCopy: Doc, base: Doc): boolean {
  const causal = historyOrder(hubCopy, base);
  if (causal) return causal === 'after' || causal === 'concurrent';
  const order = compareHlcStrict(hubCopy.hlc as string | undefined, base.hlc as string | undefined);
  return order === null || order > 0;
}

/**
 * A stamp of this device just after the given one, not the clock's now: a state stamped now would
 * read as newer than edits made meanwhile on other devices, which it has not seen.
 */
function stampAfter(hlc: unknown): string {
  const stamp = parseHlc(typeof hlc === 'string' ? hlc : undefined);
  return stamp ? `${stamp.ts}:${stamp.counter + 1}:${hlcState().node}` : hlcNow();
}

/** The document as the replication records the hub's state of it. */
function hubState(local: Doc): Doc {
  return { ...local, _deleted: local._deleted === true };
}

function keyOf(doc: Doc, primaryPath: string): string {
  return String(doc[primaryPath]);
}

/** The documents given, later ones holding for a key given twice, in the order first given. */
function distinct(docs: Doc[], primaryPath: string): Doc[] {
  const byKey = new Map<string, Doc>();
  for (const doc of docs) byKey.set(keyOf(doc, primaryPath), doc);
  return [...byKey.values()];
}

/** Records each document's hub state as its base; a refusal is the replication's own write meanwhile. */
async function recordBases(name: string, state: ReplicationState, masters: Doc[]): Promise<void> {
  if (state.skipStoringPullMeta || masters.length === 0) return; // a pull-only replication keeps no bases
  const ids = masters.map((doc) => keyOf(doc, state.primaryPath));
  const assumed = await getAssumedMasterState(state, ids);
  const rows = [];
  const replaced: { id: string; copy: Doc; base: Doc }[] = [];
  for (const master of masters) {
    const previous = assumed[keyOf(master, state.primaryPath)];
    if (previous && state.input.conflictHandler.isEqual(previous.docData, master as never, META_WRITE_CONTEXT)) continue;
    if (previous) replaced.push({ id: keyOf(master, state.primaryPath), copy: master, base: previous.docData as Doc });
    rows.push(await getMetaWriteRow(state, master as never, previous?.metaDocument));
  }
  if (rows.length === 0) return;
  // The earlier values of the bases replaced, as a pull records them (replication/ownEdits.ts).
  await recordPulledChanges(state.input.metaInstance as unknown as MetaStorage, replaced, META_WRITE_CONTEXT);
  const response = await state.input.metaInstance.bulkWrite(rows, META_WRITE_CONTEXT);
  if (response.error.length > 0) {
    logInfo({ context: 'backfill', action: 'meta-write-refused', collection: name, ids: response.error.map((e) => String(e.documentId)) });
  }
}

/** Runs `work` with the replication's push held behind it (its queue waits for the returned promise). */
async function withPushHeld<T>(state: ReplicationState, work: () => Promise<T>): Promise<T> {
  let release!: () => void;
  const held = new Promise<void>((resolve) => (release = resolve));
  state.streamQueue.up = state.streamQueue.up.then(() => held);
  try {
    return await work();
  } finally {
    release();
  }
}

/**
 * What becomes of a hub copy older by its clock than the base of a document in step here: a page
 * read before a newer pull is left alone ('leave'); a live pull's copy ('merge') comes from a new
 * hub instance, given its copy by a device that had not seen the base, and is merged in instead
 * of taken (taken, it would undo the changes the base holds).
 */
type StaleCopies = 'leave' | 'merge';

async function writeWithBases(name: string, collection: RxCollection, state: ReplicationState, local: Doc[], stale: StaleCopies = 'leave'): Promise<PulledWriteOutcome> {
  const primaryPath = state.primaryPath;
  const handler = collection.conflictHandler as RxConflictHandler<Doc>;
  const equal = (a: Doc, b: Doc) => handler.isEqual(a as never, b as never, CONTEXT);
  const bases = await getAssumedMasterState(state, local.map((doc) => keyOf(doc, primaryPath)));
  const baseOf = (doc: Doc) => bases[keyOf(doc, primaryPath)]?.docData as Doc | undefined;
  const agreed: Doc[] = []; // hub copies that become bases
  const unsettled = new Map<string, Doc>(); // stored with an edit here, or never in step
  const staleInStep = new Set<string>(); // in step here, with a hub copy older than the base

  // New documents, and those in step with a newer copy on the hub, as the replication's own.
  const first: StorageWriteOutcome<Doc> = await writeDocumentsAtStorage(collection as RxCollection<Doc>, local, {
    context: await state.downstreamBulkWriteFlag,
    storedVersion: async (stored, incoming) => {
      const base = baseOf(incoming);
      if (!base || !equal(base, stored)) {
        if (!base && equal(stored, hubState(incoming))) agreed.push(hubState(incoming));
        // A live pull's copy of a document with an edit here waits for that edit's push: the
        // hub refuses it with its copy, and the push's own merge takes the copy in (merged here
        // as well, the two merges would race for the stored state and its base).
        else if (stale === 'leave') unsettled.set(keyOf(incoming, primaryPath), incoming);
        return null;
      }
      if (equal(stored, hubState(incoming))) return null;
      if (isStaleHubCopy(incoming, base)) {
        if (stale === 'merge') {
          unsettled.set(keyOf(incoming, primaryPath), incoming);
          staleInStep.add(keyOf(incoming, primaryPath));
        }
        return null;
      }
      return incoming;
    },
  });
  const refused = new Set(first.errors.map((e) => e.id));
  const unchanged = new Set(first.unchanged);
  for (const doc of first.written) {
    const key = keyOf(doc, primaryPath);
    if (!refused.has(key) && !unchanged.has(key)) agreed.push(hubState(doc));
  }

  // The others merge with what is stored here, against the base where there is one.
  const merged = new Set<string>();
  // The hub copies merged into what is stored here, by id (a write met again merges again).
  const mergedOver = new Map<string, Doc>();
  let second: StorageWriteOutcome<Doc> = { written: [], inserted: 0, unchanged: [], errors: [] };
  if (unsettled.size > 0) {
    second = await writeDocumentsAtStorage(collection as RxCollection<Doc>, [...unsettled.values()], {
      context: PULLED_WRITE_CONTEXT,
      storedVersion: async (stored, incoming) => {
        const key = keyOf(incoming, primaryPath);
        const base = baseOf(incoming);
        mergedOver.delete(key);
        merged.delete(key);
        const inStep = staleInStep.has(key);
        // A hub copy no newer than the base holds nothing the edit here was not made on.
        if (base && !inStep && !isNewerHubCopy(incoming, base)) return null;
        let result = (await handler.resolve(
          { newDocumentState: stored, realMasterState: hubState(incoming), assumedMasterState: base } as never,
          CONTEXT,
        )) as Doc;
        // The merge goes up over the hub's older copy even where it kept every field stored here
        // (a new stamp makes it a change to push): nothing else would bring that hub in step.
        if (inStep && equal(result, stored)) result = withHlc(result, stampAfter(stored.hlc));
        // Once stored, the merge holds the hub's copy: that copy becomes the base, as the facility
        // records the hub's copy after merging a refused push. An edit made here after it is an
        // edit of that copy; against the earlier base it would read as concurrent with the very
        // change it was made on.
        mergedOver.set(key, hubState(incoming));
        if (base && !inStep && equal(result, stored)) return null;
        // Without a base the merge is written even when it kept what is stored: its push (against
        // the hub's copy, now the base) is what brings the two sides in step.
        merged.add(key);
        return result;
      },
    });
  }
  // Only where the write went through: a refused one leaves the stored state, and its base, as they were.
  const notWritten = new Set(second.errors.map((e) => e.id));
  for (const [key, copy] of mergedOver) if (!notWritten.has(key)) agreed.push(copy);
  try {
    await recordBases(name, state, agreed);
  } catch (err) {
    // The documents are stored; the replication treats them as it did before it had such rows.
    logInfo({ context: 'backfill', action: 'meta-write-failed', collection: name, error: err instanceof Error ? err.message : String(err) });
  }
  const after = new Map(second.written.map((doc) => [keyOf(doc, primaryPath), doc]));
  return {
    written: first.written.map((doc) => after.get(keyOf(doc, primaryPath)) ?? doc),
    added: first.inserted,
    merged: [...merged],
    errors: [...first.errors, ...second.errors],
  };
}

/**
 * Writes hub documents into the collection (one storage call per page, a second one for those met
 * stored here): the documents as now stored, how many were new, which were merged, and the refusals.
 */
export async function writePulledDocuments(name: string, collection: RxCollection, hubDocuments: readonly Doc[]): Promise<PulledWriteOutcome> {
  const primaryPath = collection.schema.primaryPath as string;
  const local = distinct(
    hubDocuments.map((doc) => fromHubForm(doc, collection)),
    primaryPath,
  );
  if (local.length === 0) return { written: [], added: 0, merged: [], errors: [] };
  const state = wiredReplications().get(name)?.internalReplicationState as ReplicationState | undefined;
  const target = currentTarget();
  if (state && target && !(await hubRunsInstance(target, namedHubNonce(), name))) {
    // Fetched from a hub instance the bases were not agreed with: refused, fetched again later.
    const primary = collection.schema.primaryPath as string;
    const errors: StorageWriteError[] = local.map((doc) => ({ id: String(doc[primary]), status: 0, message: 'another hub instance' }));
    logInfo({ context: 'backfill', action: 'write-refused', collection: name, reason: 'another-hub-instance', count: errors.length });
    return { written: [], added: 0, merged: [], errors };
  }
  let outcome: PulledWriteOutcome;
  if (state) {
    outcome = await withPushHeld(state, () => writeWithBases(name, collection, state, local));
  } else {
    const done = await writeDocumentsAtStorage(collection as RxCollection<Doc>, local, { context: PULLED_WRITE_CONTEXT, storedVersion: 'merge' });
    outcome = { written: done.written, added: done.inserted, merged: [], errors: done.errors };
  }
  if (outcome.errors.length > 0) logInfo({ context: 'backfill', action: 'write-refused', collection: name, ids: outcome.errors.map((e) => e.id) });
  return outcome;
}

/**
 * The copies of a live pull page that are no later states of the bases of documents in step here
 * (isStaleHubCopy), merged with what is stored and written as local changes (their push follows): the page
 * without them is what the replication may take as it is. Throws when a write was refused, so that
 * the pull is made again.
 */
export async function mergeStaleCopies(name: string, collection: RxCollection, state: ReplicationState, page: Doc[]): Promise<Doc[]> {
  const primaryPath = state.primaryPath;
  if (state.skipStoringPullMeta || page.length === 0) return page;
  const bases = await getAssumedMasterState(state, page.map((doc) => keyOf(doc, primaryPath)));
  const stale = page.filter((doc) => isStaleHubCopy(doc, bases[keyOf(doc, primaryPath)]?.docData as Doc | undefined));
  if (stale.length === 0) return page;
  const outcome = await withPushHeld(state, () => writeWithBases(name, collection, state, stale, 'merge'));
  if (outcome.errors.length > 0) throw new Error(`pulled write refused for ${outcome.errors.length} document(s) of ${name}`);
  logInfo({ context: 'lan-sync', action: 'stale-hub-copies-merged', collection: name, ids: outcome.merged });
  const held = new Set(stale);
  return page.filter((doc) => !held.has(doc));
}

/** True while a replication of the collection runs (its base records are at hand). */
export function canWriteWithBases(name: string): boolean {
  return wiredReplications().get(name)?.internalReplicationState !== undefined;
}
