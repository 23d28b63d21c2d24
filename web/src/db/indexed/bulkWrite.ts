/**
 * The write path: the Dexie storage's bulk write in one IndexedDB transaction of its own, keeping
 * the live count and the stored projection with it, and the clean-up of tombstones.
 */

import type { BulkWriteRow, RxStorageBulkWriteResponse, RxStorageChangeEvent } from 'rxdb';
import { fromDexieToStorage } from 'rxdb/plugins/storage-dexie';
import { newestCheck, type ProjectionStore } from '../storedProjection';
import { revisionAfter, type OverStoredRow } from '../overStored';
import { DOCS_TABLE, lwtIndex, simpleBooleans, toDexieForm, type DexieInstance, type DexieInternals, type Doc } from './dexieForm';
import { sameCheckpoint, type Checkpoint, type LiveCount } from './liveCount';

type WriteRow = BulkWriteRow<Doc>;

const EVENT_BULK_PREFIX = `morvid-${Math.random().toString(36).slice(2, 10)}-`;
let eventBulkCounter = 0;

/**
 * Rows over whatever is stored as the library's own write takes them: over the versions stored now
 * (a version that changes before the write is refused as a conflict, and met again by the caller).
 */
async function overStoredAsPlainRows(inner: DexieInstance, rows: WriteRow[]): Promise<WriteRow[]> {
  const over = rows.filter((row) => (row as OverStoredRow).overStored);
  if (over.length === 0) return rows;
  const primary = (inner as unknown as DexieInternals).primaryPath;
  const storedOf = new Map<string, Doc>();
  for (const doc of await inner.findDocumentsById(over.map((row) => row.document[primary] as string), true)) storedOf.set(doc[primary] as string, doc);
  return rows.map((row) => {
    if (!(row as OverStoredRow).overStored) return row;
    const previous = storedOf.get(row.document[primary] as string);
    if (!previous) return { document: row.document };
    row.document._rev = revisionAfter(previous._rev, row.document._rev);
    return { document: row.document, previous };
  });
}

/**
 * The Dexie storage's bulk write in one IndexedDB transaction of its own, with fewer round trips
 * and less work per document: a new document (no previous state) is added straight away and only
 * read when the add finds the key taken, instead of every key being read first; a row with a
 * previous state reads the stored one, compares revisions and writes. Only the requests whose
 * outcome matters have handlers (an add that meets a taken key, the reads); the write is over when
 * the transaction completes. Same results, errors and change events as the Dexie storage's write.
 * A row over whatever is stored (overStored.ts) is never refused: it takes the revision after the
 * stored version read in this transaction.
 */
export async function bulkWriteFew(
  inner: DexieInstance,
  rows: WriteRow[],
  context: string,
  live: LiveCount | null,
  projection: ProjectionStore | null,
): Promise<RxStorageBulkWriteResponse<Doc>> {
  const own = inner as unknown as DexieInternals;
  if (own.closed || own.devMode || inner.schema.attachments || rows.length === 0) {
    live?.forget();
    const result = await inner.bulkWrite(await overStoredAsPlainRows(inner, rows), context);
    // The library's own write does not keep the projection.
    if (rows.length > 0 && !own.closed) projection?.invalidate();
    return result;
  }
  const state = await inner.internals;
  const primary = own.primaryPath;
  const booleans = state.booleanIndexes;
  const plainBooleans = simpleBooleans(booleans);
  const stored: (Doc | undefined)[] = new Array(rows.length);
  // Rows not written: an insert whose key is taken, an update whose revision is not the stored one.
  const refused: boolean[] = new Array(rows.length).fill(false);
  await new Promise<void>((resolve, reject) => {
    const tx = state.dexieDb.backendDB().transaction(projection ? [DOCS_TABLE, projection.spec.table] : DOCS_TABLE, 'readwrite');
    let failure: unknown = null;
    tx.oncomplete = () => resolve();
    tx.onabort = () => reject(failure ?? tx.error ?? new Error('IndexedDB write aborted'));
    const fail = (error: unknown) => {
      failure ??= error;
      try {
        tx.abort();
      } catch {
        // Aborted already: onabort reports it.
      }
    };
    const store = tx.objectStore(DOCS_TABLE);
    // The projection's one row of this write.
    const projected = projection ? projection.beginWrite(tx.objectStore(projection.spec.table)) : null;
    if (live) {
      // Asked first in the write's own transaction: is the newest write before this one the one this
      // page knows of? Counted, not read with a cursor (see isNewestKey). When this page's previous
      // write ended while the count was asked, its newest is asked for once more.
      const index = store.index(lwtIndex(own.primaryPath));
      const keyRange = state.dexieDb._options.IDBKeyRange ?? IDBKeyRange;
      const check = (expected: Checkpoint | null | undefined, again: boolean) => {
        if (expected === undefined) return;
        const counted = newestCheck(index, keyRange, expected);
        counted.onsuccess = () => {
          if (counted.result === (expected === null ? 0 : 1)) return;
          const now = live.expectedNewest();
          if (again && now !== undefined && !sameCheckpoint(now, expected)) check(now, false);
          else live.seen(false);
        };
      };
      check(live.expectedNewest(), true);
    }
    const readStored = (i: number, then: (doc: Doc | undefined) => void) => {
      const get = store.get(rows[i].document[primary] as IDBValidKey);
      get.onsuccess = () => {
        try {
          then(get.result ? (fromDexieToStorage(booleans, get.result) as Doc) : undefined);
        } catch (err) {
          fail(err);
        }
      };
    };
    // A row over whatever is stored: the revision after the stored one, then the write.
    const overStoredVersion = (i: number, doc: Doc | undefined) => {
      stored[i] = doc;
      const document = rows[i].document;
      if (doc) document._rev = revisionAfter(doc._rev, document._rev);
      store.put(toDexieForm(booleans, plainBooleans, document));
    };
    // An add, written at once (no handler on its success); `taken` runs where the key is taken,
    // which is then not a failure of the transaction.
    const addOr = (i: number, taken: () => void) => {
      const add = store.add(toDexieForm(booleans, plainBooleans, rows[i].document));
      projected?.wrote(rows[i].document);
      add.onerror = (event) => {
        if (add.error?.name !== 'ConstraintError') return; // aborts the transaction: onabort reports it
        event.preventDefault();
        event.stopPropagation();
        taken();
      };
    };
    try {
      for (let i = 0; i < rows.length; i++) {
        const row = rows[i];
        const mode = (row as OverStoredRow).overStored;
        if (mode === 'read') {
          readStored(i, (doc) => overStoredVersion(i, doc));
          projected?.wrote(row.document);
        } else if (mode === 'add') {
          addOr(i, () => readStored(i, (doc) => overStoredVersion(i, doc)));
        } else if (!row.previous) {
          // A conflict of this row: put back below in the projection.
          addOr(i, () => {
            refused[i] = true;
            projected?.correcting();
            readStored(i, (doc) => {
              stored[i] = doc;
              projected?.wrote(doc ?? ({ [primary]: row.document[primary], _deleted: true } as Doc));
            });
          });
        }
        if (mode || !row.previous) continue;
        const previousRev = row.previous._rev;
        readStored(i, (doc) => {
          stored[i] = doc;
          if (doc && doc._rev !== previousRev) refused[i] = true;
          else {
            store.put(toDexieForm(booleans, plainBooleans, row.document));
            projected?.wrote(row.document);
          }
        });
      }
      // Its success comes after every outcome above is known (requests are answered in order).
      if (projected) {
        projected.finish(() => {
          let newest: { lwt: number; id: string } | null = null;
          for (let i = 0; i < rows.length; i++) {
            if (refused[i]) continue;
            const lwt = rows[i].document._meta?.lwt;
            const id = rows[i].document[primary] as string;
            if (typeof lwt === 'number' && (!newest || lwt > newest.lwt || (lwt === newest.lwt && id > newest.id))) newest = { lwt, id };
          }
          return newest;
        });
      }
    } catch (err) {
      // A document IndexedDB cannot store (no valid key, a value it cannot copy): nothing is written.
      fail(err);
    }
  });
  const written = refused.map((r) => !r);

  const errors: RxStorageBulkWriteResponse<Doc>['error'] = [];
  const events: RxStorageChangeEvent<Doc>[] = [];
  let newest: Doc | null = null;
  rows.forEach((row, i) => {
    const document = row.document;
    const id = document[primary] as string;
    if (!written[i]) {
      errors.push({ isError: true, status: 409, documentId: id, writeRow: row, documentInDb: stored[i]!, context } as never);
      return;
    }
    live?.wrote(document, id);
    newest = document;
    const previous = (row as OverStoredRow).overStored ? stored[i] : row.previous;
    const inDb = stored[i];
    if (!inDb) {
      if (!document._deleted) events.push({ documentId: id, operation: 'INSERT', documentData: document, previousDocumentData: previous });
    } else if (previous?._deleted && !document._deleted) {
      events.push({ documentId: id, operation: 'INSERT', documentData: document, previousDocumentData: undefined });
    } else if (previous && !previous._deleted && !document._deleted) {
      events.push({ documentId: id, operation: 'UPDATE', documentData: document, previousDocumentData: previous });
    } else if (document._deleted) {
      events.push({ documentId: id, operation: 'DELETE', documentData: document, previousDocumentData: previous });
    }
  });
  if (events.length > 0) {
    const last = newest as unknown as Doc;
    own.changes$.next({
      id: EVENT_BULK_PREFIX + ++eventBulkCounter,
      events,
      checkpoint: { id: last[primary] as string, lwt: last._meta.lwt },
      context,
    });
  }
  return { error: errors };
}

/**
 * The library's clean-up of tombstones (those last written before now - minimumDeletedTime), over
 * the [_meta.lwt+primary] index: a store no longer keeps the `_meta.lwt` index the library's own
 * clean-up asks for (retiredIndexes.ts). Same rows removed, in one transaction.
 */
export async function cleanupTombstones(inner: DexieInstance, minimumDeletedTime: number): Promise<boolean> {
  const own = inner as unknown as DexieInternals;
  if (own.closed) return inner.cleanup(minimumDeletedTime);
  const state = await inner.internals;
  const keyRange = state.dexieDb._options.IDBKeyRange ?? IDBKeyRange;
  // [lwt, id] sorts below [t] exactly when lwt < t.
  const range = keyRange.upperBound([Date.now() - minimumDeletedTime], true);
  await new Promise<void>((resolve, reject) => {
    const tx = state.dexieDb.backendDB().transaction(DOCS_TABLE, 'readwrite');
    tx.oncomplete = () => resolve();
    tx.onabort = tx.onerror = () => reject(tx.error ?? new Error('IndexedDB clean-up aborted'));
    const store = tx.objectStore(DOCS_TABLE);
    const rows = store.index(lwtIndex(own.primaryPath)).getAll(range);
    rows.onsuccess = () => {
      for (const row of rows.result as Record<string, unknown>[]) {
        if (row._deleted === '1' || row._deleted === true) store.delete(row[own.primaryPath] as IDBValidKey);
      }
    };
  });
  return true;
}
