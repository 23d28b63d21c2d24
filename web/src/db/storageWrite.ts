/**
 * Storage-level bulk writes: how documents that did not start on this device enter the clinic
 * database. Pulled pages and the history back-fill of the sync client, patient hydration and
 * restore all write through `writeDocumentsAtStorage`, one storage call per page (chunks of
 * STORAGE_WRITE_CHUNK), never one document at a time.
 *
 * A storage-level write bypasses the collection's write hooks, which is the point:
 * - the document keeps the `hlc` and `updatedAt` it arrived with (no new local stamp);
 * - no audit row is written (restore writes one row for the whole restore itself);
 * - the sync client's pending count does not see it (its hooks do not run).
 * The write still reaches the collection's change stream, so live queries update and the clock
 * middleware absorbs the stamps of other devices.
 *
 * Where a version is already stored (deleted ones included) the caller chooses what happens:
 * - "replace": the given document becomes the new state over the stored one (restore);
 * - "merge": the collection's conflict handler decides between the stored state (the local one)
 *   and the given state (the hub's), with no assumed state; when the outcome equals what is stored,
 *   nothing is written (pulled pages);
 * - the caller's decision, made against the version stored at the moment of the write: what to
 *   write over it, or nothing (back-fill and hydration, which decide by the document's base).
 * New documents are written as given in both modes. Documents arrive in this device's form (after
 * `fromHubForm` for hub documents); the storage's bookkeeping fields are filled in here.
 *
 * Each document is written once. "replace" on the IndexedDB storage is one storage call a chunk:
 * the storage reads each stored version in the write's own transaction and writes over it
 * (overStored.ts), so nothing is read before the write and nothing is refused. Otherwise, where versions are stored (a restore over a live clinic, pulls of
 * changed documents) a chunk reads the stored versions of its keys first and writes every document
 * over the version it read; where (next to) none are stored (a first sync, a restore into an empty
 * database) it goes to the storage as inserts at once, which spares a read of keys that are not
 * there, and the storage refuses and hands back only the few that are. Which of the two: a chunk
 * larger than STORED_PROBE reads the versions of its first STORED_PROBE keys and decides for the
 * rest by what it found; a smaller one (a pulled page) goes by the chunk before it on the same
 * storage. A version that changes between the read and the write (another page of this origin
 * writing) is met again, at most STORAGE_WRITE_ATTEMPTS times; what is still refused then is
 * reported, not thrown.
 */

import { createRevision, now } from 'rxdb';
import type { RxCollection, RxConflictHandler, RxStorageBulkWriteResponse } from 'rxdb';
import { assertWritesAllowed } from './writeBlock';
import { writesOverStored, type OverStoredMode, type OverStoredRow } from './overStored';

/** Documents per storage call; restore's full mode writes pages of this size. */
export const STORAGE_WRITE_CHUNK = 2500;
/** Rounds of a document whose stored version keeps changing under the write. */
export const STORAGE_WRITE_ATTEMPTS = 3;
/**
 * Above this share of a chunk's documents already stored, the next chunk on the same storage reads
 * the stored versions first: a refused insert costs about three reads of a missing key.
 */
export const READ_FIRST_STORED_SHARE = 0.25;
/** Keys whose stored versions a large chunk reads before it decides for the rest. */
export const STORED_PROBE = 64;

/**
 * What to write over a stored version: "replace" and "merge" as described above, or the caller's
 * own decision, made against the version stored at the moment of the write (null: leave it).
 */
export type StoredVersionDecision = (stored: Record<string, unknown>, incoming: Record<string, unknown>) => Promise<Record<string, unknown> | null>;
export type StoredVersionPolicy = 'replace' | 'merge' | StoredVersionDecision;

export interface StorageWriteOptions {
  /**
   * The storage write context recorded with the change events, e.g. "restore". A replication
   * that must not push its own pulled documents back passes the context it filters out.
   */
  context: string;
  /**
   * The context of the writes over a stored version (the later rounds of a chunk; default: context).
   * A pulled page's new documents go out as the replication's own, so its push skips them, while a
   * merge with a local copy must still reach the hub.
   */
  storedVersionContext?: string;
  /** What happens where a version of the document is already stored (deleted ones included). */
  storedVersion: StoredVersionPolicy;
  /** Refuse with the write-block error while writes are blocked (default true). */
  checkWriteBlock?: boolean;
}

export interface StorageWriteError {
  /** The document's primary key. */
  id: string;
  /** The storage's status (409: the stored version kept changing), or 0 when the merge failed. */
  status: number;
  message: string;
}

export interface StorageWriteOutcome<T> {
  /** The documents as they are now stored (given or merged), in input order. */
  written: T[];
  /** How many of them were new here (written by the first round, over no stored version). */
  inserted: number;
  /** Keys whose stored state already was the merge's outcome: nothing was written for them. */
  unchanged: string[];
  errors: StorageWriteError[];
}

type Doc = Record<string, unknown>;
type StoredDoc = Doc & { _rev: string; _deleted: boolean };
type WriteRow = { document: StoredDoc; previous?: StoredDoc };

const BOOKKEEPING = ['_rev', '_meta', '_attachments'] as const;

/** The document without the storage's bookkeeping fields (the form a conflict handler takes). */
export function withoutBookkeeping<T>(stored: T): T {
  const copy = { ...(stored as Doc) };
  for (const field of BOOKKEEPING) delete copy[field];
  return copy as T;
}

/**
 * The storage row of a document written over `previous` (or as new): `_deleted` as a boolean, the
 * next revision of this database and the last-write time.
 */
export function storageRow(document: Doc, databaseToken: string, lwt: number, previous?: StoredDoc): StoredDoc {
  const row: Doc = withoutBookkeeping(document);
  row._deleted = document._deleted === true;
  row._attachments = {};
  row._meta = { lwt };
  row._rev = previous ? createRevision(databaseToken, previous as never) : `1-${databaseToken}`;
  return row as StoredDoc;
}

function keyOf(document: Doc, primaryPath: string): string {
  return String(document[primaryPath]);
}

/**
 * Writes documents at storage level in pages of STORAGE_WRITE_CHUNK. The write block is checked
 * once before anything is written (its error is thrown); per-document refusals are returned.
 */
export async function writeDocumentsAtStorage<T>(
  collection: RxCollection<T>,
  documents: readonly T[],
  options: StorageWriteOptions,
): Promise<StorageWriteOutcome<T>> {
  if (options.checkWriteBlock !== false) assertWritesAllowed(collection.name);
  const outcome: StorageWriteOutcome<T> = { written: [], inserted: 0, unchanged: [], errors: [] };
  for (let start = 0; start < documents.length; start += STORAGE_WRITE_CHUNK) {
    const chunk = documents.slice(start, start + STORAGE_WRITE_CHUNK) as unknown as Doc[];
    const part = await writeChunk(collection as unknown as RxCollection<Doc>, chunk, options);
    outcome.written.push(...(part.written as unknown as T[]));
    outcome.inserted += part.inserted;
    outcome.unchanged.push(...part.unchanged);
    outcome.errors.push(...part.errors);
  }
  return outcome;
}

// Per storage instance: the share of its last written chunk that was already stored (what the next
// chunk expects). A storage not written yet reads first.
const storedShareOf = new WeakMap<object, number>();

/** Whether the next chunk written to `storage` reads the stored versions of its keys first. */
export function readsStoredFirst(storage: object): boolean {
  return (storedShareOf.get(storage) ?? 1) > READ_FIRST_STORED_SHARE;
}

/**
 * "replace" where the storage writes over whatever is stored in the write's own transaction: one
 * storage call and no read before it, whatever the chunk holds; what it expects of the chunk (most
 * keys stored or next to none) only chooses whether the storage reads each key or adds first.
 */
async function replaceInOneWrite(
  collection: RxCollection<Doc>,
  storage: RxCollection<Doc>['storageInstance']['originalStorageInstance'],
  given: Map<string, Doc>,
  order: Map<string, number>,
  context: string,
): Promise<StorageWriteOutcome<Doc>> {
  const primaryPath = collection.schema.primaryPath as string;
  const token = collection.database.token;
  const first = `1-${token}`;
  const lwt = now();
  const mode: OverStoredMode = readsStoredFirst(storage) ? 'read' : 'add';
  const rows: OverStoredRow[] = [...given.values()].map((doc) => ({ document: storageRow(doc, token, lwt) as never, overStored: mode }));
  const response: RxStorageBulkWriteResponse<Doc> = await collection.database.lockedRun(() => storage.bulkWrite(rows as never, context));
  const outcome: StorageWriteOutcome<Doc> = { written: [], inserted: 0, unchanged: [], errors: [] };
  const refused = new Set<string>();
  for (const error of response.error) {
    refused.add(String(error.documentId));
    outcome.errors.push({ id: String(error.documentId), status: error.status, message: `storage write refused (${error.status})` });
  }
  let over = 0;
  const written: [string, Doc][] = [];
  for (const row of rows) {
    const key = keyOf(row.document, primaryPath);
    if (refused.has(key)) continue;
    // The revision after a stored version's, or the first: new here.
    if (row.document._rev === first) outcome.inserted++;
    else over++;
    written.push([key, withoutBookkeeping(row.document)]);
  }
  storedShareOf.set(storage, given.size > 0 ? over / given.size : 0);
  outcome.written = written.sort((a, b) => order.get(a[0])! - order.get(b[0])!).map(([, doc]) => doc);
  return outcome;
}

async function writeChunk(
  collection: RxCollection<Doc>,
  documents: Doc[],
  options: StorageWriteOptions,
): Promise<StorageWriteOutcome<Doc>> {
  const primaryPath = collection.schema.primaryPath as string;
  const handler = collection.conflictHandler as RxConflictHandler<Doc>;
  const outcome: StorageWriteOutcome<Doc> = { written: [], inserted: 0, unchanged: [], errors: [] };
  // Input order of the keys, so that written documents come back in the order they were given.
  const order = new Map<string, number>();
  const given = new Map<string, Doc>();
  for (const doc of documents) {
    const key = keyOf(doc, primaryPath);
    if (!order.has(key)) order.set(key, order.size);
    given.set(key, doc); // a key given twice: the later document holds
  }
  const written = new Map<string, Doc>();
  // Below the collection's own storage wrapper, which would silently write a live document over a
  // deleted one instead of reporting it: here a stored tombstone is met like any stored version.
  const storage = collection.storageInstance.originalStorageInstance;
  const token = collection.database.token;
  const overContext = options.storedVersionContext ?? options.context;
  if (options.storedVersion === 'replace' && overContext === options.context && writesOverStored(storage)) {
    return replaceInOneWrite(collection, storage, given, order, options.context);
  }

  /** The row that writes `key`'s document over `stored` (null: nothing to write), per the policy. */
  async function over(key: string, stored: StoredDoc, lwt: number): Promise<WriteRow | null> {
    const incoming = given.get(key)!;
    try {
      if (options.storedVersion === 'replace') return { document: storageRow(incoming, token, lwt, stored), previous: stored };
      if (typeof options.storedVersion === 'function') {
        const decided = await options.storedVersion(withoutBookkeeping(stored), incoming);
        if (decided === null) outcome.unchanged.push(key);
        return decided === null ? null : { document: storageRow(decided, token, lwt, stored), previous: stored };
      }
      const local = withoutBookkeeping(stored);
      if (handler.isEqual(incoming as never, local as never, 'morvid-storage-write')) {
        outcome.unchanged.push(key);
        return null;
      }
      const merged = (await handler.resolve(
        { newDocumentState: local, realMasterState: incoming as never, assumedMasterState: undefined } as never,
        'morvid-storage-write',
      )) as Doc;
      if (handler.isEqual(merged as never, local as never, 'morvid-storage-write')) {
        outcome.unchanged.push(key);
        return null;
      }
      return { document: storageRow(merged, token, lwt, stored), previous: stored };
    } catch (err) {
      outcome.errors.push({ id: key, status: 0, message: err instanceof Error ? err.message : String(err) });
      return null;
    }
  }

  // The stored versions of the first `read` keys; the others go as inserts.
  const keys = [...given.keys()];
  const storedOf = new Map<string, StoredDoc>();
  const readStored = async (part: string[]) => {
    for (const doc of (await storage.findDocumentsById(part, true)) as StoredDoc[]) storedOf.set(keyOf(doc, primaryPath), doc);
  };
  let read = keys.length > STORED_PROBE ? STORED_PROBE : readsStoredFirst(storage) ? keys.length : 0;
  if (read > 0) await readStored(keys.slice(0, read));
  if (read < keys.length && read > 0 && storedOf.size / read > READ_FIRST_STORED_SHARE) {
    await readStored(keys.slice(read));
    read = keys.length;
  }
  let lwt = now();
  const rows: WriteRow[] = [];
  for (let i = 0; i < keys.length; i++) {
    const stored = i < read ? storedOf.get(keys[i]) : undefined;
    const row = stored ? await over(keys[i], stored, lwt) : { document: storageRow(given.get(keys[i])!, token, lwt) };
    if (row) rows.push(row);
  }
  const storedCount = storedOf.size;
  let firstRefusals = 0;
  let pending = rows;
  for (let attempt = 1; pending.length > 0; attempt++) {
    // One storage call per context: new documents under the write's own, those over a stored version under storedVersionContext.
    const calls: [WriteRow[], string][] =
      overContext === options.context
        ? [[pending, options.context]]
        : [
            [pending.filter((row) => !row.previous), options.context],
            [pending.filter((row) => row.previous), overContext],
          ];
    const refused = new Map<string, { status: number; stored?: StoredDoc }>();
    for (const [batch, context] of calls) {
      if (batch.length === 0) continue;
      const response: RxStorageBulkWriteResponse<Doc> = await collection.database.lockedRun(() => storage.bulkWrite(batch as never, context));
      for (const error of response.error) {
        refused.set(String(error.documentId), {
          status: error.status,
          stored: 'documentInDb' in error ? (error.documentInDb as StoredDoc) : undefined,
        });
      }
    }
    for (const row of pending) {
      const key = keyOf(row.document, primaryPath);
      if (refused.has(key)) continue;
      written.set(key, withoutBookkeeping(row.document));
      if (!row.previous) outcome.inserted++;
    }
    if (attempt === 1) firstRefusals = refused.size;
    const next: WriteRow[] = [];
    lwt = now();
    for (const [key, { status, stored }] of refused) {
      if (status !== 409 || !stored || attempt >= STORAGE_WRITE_ATTEMPTS) {
        outcome.errors.push({ id: key, status, message: `storage write refused (${status})` });
        continue;
      }
      const row = await over(key, stored, lwt);
      if (row) next.push(row);
    }
    pending = next;
  }
  // What the next chunk on this storage expects: the versions read here, or the inserts refused.
  storedShareOf.set(storage, given.size > 0 ? (storedCount + firstRefusals) / given.size : 0);
  outcome.written = [...written.entries()].sort((a, b) => order.get(a[0])! - order.get(b[0])!).map(([, doc]) => doc);
  return outcome;
}
