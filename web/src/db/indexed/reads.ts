/**
 * The reads that are not queries: the live documents streamed in batches (a few fields of each),
 * the documents written after a checkpoint, and documents by id.
 */

import type { RxStorageDefaultCheckpoint } from 'rxdb';
import { dexieReplaceIfStartsWithPipe, fromDexieToStorage } from 'rxdb/plugins/storage-dexie';
import { readPipelined } from '../storedProjection';
import { DOCS_TABLE, fromDexieForm, lwtIndex, request, simpleBooleans, type DexieInstance, type DexieInternals, type Doc } from './dexieForm';

/** Streams a collection's live documents in batches: see scanLive. */
export type LiveBatchHandler = (documents: Doc[]) => void;
/** fromDocuments: read the documents even where a stored projection holds the fields (benchmarks compare both). */
export interface ScanLiveOptions {
  fromDocuments?: boolean;
}
export type ScanLiveFn = (fields: readonly string[], batchSize: number, onBatch: LiveBatchHandler, options?: ScanLiveOptions) => Promise<void>;

/**
 * The live documents of the store in primary-key order, only the top-level `fields` of each, handed
 * to onBatch `batchSize` at a time, the engine reading ahead (readPipelined). One read transaction
 * throughout; a throwing onBatch ends the scan with its error.
 */
export async function scanLive(instance: DexieInstance, fields: readonly string[], batchSize: number, onBatch: LiveBatchHandler): Promise<void> {
  const state = await instance.internals;
  const primary = (instance as unknown as DexieInternals).primaryPath;
  const keyRange = state.dexieDb._options.IDBKeyRange ?? IDBKeyRange;
  const stored = fields.map((f) => dexieReplaceIfStartsWithPipe(f));
  const booleans = fields.map((f) => state.booleanIndexes.includes(f));
  const project = (value: Record<string, unknown>): Doc => {
    const doc: Record<string, unknown> = {};
    for (let i = 0; i < fields.length; i++) {
      const v = value[stored[i]];
      if (v !== undefined) doc[fields[i]] = booleans[i] ? v === '1' : v;
    }
    return doc as Doc;
  };
  await state.dexieDb.transaction('r', state.dexieTable, (tx) => {
    const store = (tx as unknown as { idbtrans: IDBTransaction }).idbtrans.objectStore(DOCS_TABLE);
    // The store itself in primary-key order, the deleted passed over (see walk in queries.ts).
    return readPipelined<Record<string, unknown>>(store, undefined, batchSize, (last) => keyRange.lowerBound(last[primary] as IDBValidKey, true), (values) => {
      const live = values.filter((value) => value._deleted === '0');
      if (live.length > 0) onBatch(live.map(project));
    });
  });
}

/**
 * The documents written after `checkpoint` in last-write order, deleted ones included: one read of
 * the [_meta.lwt+primary] index from just after the checkpoint's key. (Asked as a query, the same
 * page starts at the checkpoint's write time and reads again every document written at that time
 * before it: a whole bulk write's worth, which share one time, for every page inside it.)
 */
export async function changedSince(
  inner: DexieInstance,
  limit: number,
  checkpoint: RxStorageDefaultCheckpoint | undefined,
): Promise<{ documents: Doc[]; checkpoint: RxStorageDefaultCheckpoint }> {
  const own = inner as unknown as DexieInternals;
  if (own.closed) throw new Error('storage instance is closed');
  const state = await inner.internals;
  const keyRange = state.dexieDb._options.IDBKeyRange ?? IDBKeyRange;
  const range = checkpoint ? keyRange.lowerBound([checkpoint.lwt, checkpoint.id], true) : null;
  let values: unknown[] = [];
  await state.dexieDb.transaction('r', state.dexieTable, async (tx) => {
    const store = (tx as unknown as { idbtrans: IDBTransaction }).idbtrans.objectStore(DOCS_TABLE);
    values = await request(store.index(lwtIndex(own.primaryPath)).getAll(range, limit));
  });
  const documents = values.map((value) => fromDexieToStorage(state.booleanIndexes, value) as Doc);
  const last = documents[documents.length - 1];
  return {
    documents,
    checkpoint: last ? { id: String(last[own.primaryPath]), lwt: (last._meta as { lwt: number }).lwt } : (checkpoint ?? { id: '', lwt: 0 }),
  };
}

/**
 * The stored documents of `ids` (deleted ones only when asked), in the order of `ids`, those not
 * stored left out: the Dexie storage's answer, read with one request per key in a transaction of
 * its own, without Dexie's transaction and promise machinery around each (every pulled page reads
 * its documents and their checkpoint rows this way, most of them not stored yet).
 */
export async function findByIds(inner: DexieInstance, ids: string[], withDeleted: boolean): Promise<Doc[]> {
  const own = inner as unknown as DexieInternals;
  if (own.closed) return inner.findDocumentsById(ids, withDeleted);
  if (ids.length === 0) return [];
  const state = await inner.internals;
  const booleans = state.booleanIndexes;
  const plainBooleans = simpleBooleans(booleans);
  const values: unknown[] = new Array(ids.length);
  await new Promise<void>((resolve, reject) => {
    const tx = state.dexieDb.backendDB().transaction(DOCS_TABLE, 'readonly');
    let failure: unknown = null;
    tx.oncomplete = () => resolve();
    tx.onabort = () => reject(failure ?? tx.error ?? new Error('IndexedDB read aborted'));
    const store = tx.objectStore(DOCS_TABLE);
    try {
      for (let i = 0; i < ids.length; i++) {
        const get = store.get(ids[i]);
        get.onsuccess = () => {
          values[i] = get.result;
        };
      }
    } catch (err) {
      // A key IndexedDB refuses: the read fails as the Dexie storage's does.
      failure = err;
      tx.abort();
    }
  });
  const found: Doc[] = [];
  for (const value of values) {
    if (!value) continue;
    const doc = fromDexieForm(booleans, plainBooleans, value as Record<string, unknown>);
    if (withDeleted || !doc._deleted) found.push(doc);
  }
  return found;
}
