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
 */

import type { RxCollection } from 'rxdb';
import { writeDocumentsAtStorage, type StorageWriteError } from '../../../db/storageWrite';
import { logInfo } from '../../log';
import { wiredReplications } from '../replication/engineState';
import { fromHubForm } from '../replication/hubForm';

type Doc = Record<string, unknown>;

export const PULLED_WRITE_CONTEXT = 'morvid-hub-fetch';

async function replicationContext(name: string): Promise<string> {
  const flag = wiredReplications().get(name)?.internalReplicationState?.downstreamBulkWriteFlag;
  return flag ? await flag : PULLED_WRITE_CONTEXT;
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
  // The first round inserts: what it writes is new here. What it meets stored is merged in the
  // second round, under the context of an ordinary change.
  const outcome = await writeDocumentsAtStorage(collection as RxCollection<Doc>, local, {
    context: await replicationContext(name),
    storedVersionContext: PULLED_WRITE_CONTEXT,
    storedVersion: 'merge',
  });
  const { written, inserted: added, errors } = outcome;
  if (errors.length > 0) logInfo({ context: 'backfill', action: 'write-refused', collection: name, ids: errors.map((e) => e.id) });
  return { written, added, errors };
}
