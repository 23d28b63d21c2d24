/**
 * How documents fetched from the hub outside the live pulls (history back-fill pages, a hydrated
 * patient) enter this device: at storage level, so they keep the hub's hlc and updatedAt, write no
 * audit row and never count as pending; a document this device already holds is merged with it
 * through the collection's conflict handler instead of being overwritten.
 *
 * Documents that are new here are written with the write context of the collection's running
 * replication, which its push side skips as its own pulled documents: otherwise every back-filled
 * page would be sent straight back to the hub it came from. A merge with a local copy is written as
 * an ordinary local change, so what the local copy added still reaches the hub.
 *
 * While a replication is wired, it also learns the hub's state of each document (its meta rows, as
 * its own pull records them): without one, its pull takes a stored document for an unsent local
 * write and skips every later hub change to it, and its push after a restart sends it back with no
 * base, as a conflict. Its push waits for those rows, so a merge goes out against the hub's version.
 */

import { getAssumedMasterState, getMetaWriteRow } from 'rxdb';
import type { RxCollection, RxStorageInstanceReplicationState } from 'rxdb';
import { writeDocumentsAtStorage, type StorageWriteError, type StorageWriteOutcome } from '../../../db/storageWrite';
import { logInfo } from '../../log';
import { wiredReplications } from '../replication/engineState';
import { fromHubForm } from '../replication/hubForm';

type Doc = Record<string, unknown>;
type ReplicationState = RxStorageInstanceReplicationState<Doc>;

export const PULLED_WRITE_CONTEXT = 'morvid-hub-fetch';
const META_WRITE_CONTEXT = 'morvid-hub-fetch-meta';

/** The document as the replication's pull records the hub's state of it. */
function hubState(local: Doc): Doc {
  return { ...local, _deleted: local._deleted === true };
}

/**
 * Records the hub's state of the documents written (or found already equal) as the replication's
 * assumed master state. Where the replication already holds a row for a document left unchanged
 * here, its own record stays: this page may be older than what it last pulled or pushed.
 */
async function recordHubStates(name: string, state: ReplicationState, local: readonly Doc[], outcome: StorageWriteOutcome<Doc>): Promise<void> {
  if (state.skipStoringPullMeta) return; // a pull-only replication keeps no such rows
  const refused = new Set(outcome.errors.map((e) => e.id));
  const unchanged = new Set(outcome.unchanged);
  const byId = new Map<string, Doc>();
  for (const doc of local) {
    const id = String(doc[state.primaryPath]);
    if (!refused.has(id)) byId.set(id, hubState(doc)); // a key given twice: the later document holds
  }
  if (byId.size === 0) return;
  const assumed = await getAssumedMasterState(state, [...byId.keys()]);
  const rows = [];
  for (const [id, master] of byId) {
    const previous = assumed[id];
    if (previous && (unchanged.has(id) || state.input.conflictHandler.isEqual(previous.docData, master as never, 'morvid-hub-fetch-meta'))) continue;
    rows.push(await getMetaWriteRow(state, master as never, previous?.metaDocument));
  }
  if (rows.length === 0) return;
  const response = await state.input.metaInstance.bulkWrite(rows, META_WRITE_CONTEXT);
  // A refusal is the replication's own pull writing the row meanwhile: its record is the newer one.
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
 * Writes hub documents into the collection in one storage call (a second one only for those met
 * stored here); the documents as now stored, how many were new, and the refusals.
 */
export async function writePulledDocuments(
  name: string,
  collection: RxCollection,
  hubDocuments: readonly Doc[],
): Promise<{ written: Doc[]; added: number; errors: StorageWriteError[] }> {
  const local = hubDocuments.map((doc) => fromHubForm(doc, collection));
  if (local.length === 0) return { written: [], added: 0, errors: [] };
  const state = wiredReplications().get(name)?.internalReplicationState as ReplicationState | undefined;
  // The first round inserts: what it writes is new here. What it meets stored is merged in the
  // second round, under the context of an ordinary change.
  const write = async () =>
    writeDocumentsAtStorage(collection as RxCollection<Doc>, local, {
      context: state ? await state.downstreamBulkWriteFlag : PULLED_WRITE_CONTEXT,
      storedVersionContext: PULLED_WRITE_CONTEXT,
      storedVersion: 'merge',
    });
  const outcome = state
    ? await withPushHeld(state, async () => {
        const done = await write();
        try {
          await recordHubStates(name, state, local, done);
        } catch (err) {
          // The documents are stored; the replication treats them as it did before it had such rows.
          logInfo({ context: 'backfill', action: 'meta-write-failed', collection: name, error: err instanceof Error ? err.message : String(err) });
        }
        return done;
      })
    : await write();
  const { written, inserted: added, errors } = outcome;
  if (errors.length > 0) logInfo({ context: 'backfill', action: 'write-refused', collection: name, ids: errors.map((e) => e.id) });
  return { written, added, errors };
}
