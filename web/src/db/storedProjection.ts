/**
 * A small stored copy of a few fields of every live document, kept beside a collection's documents
 * in the same IndexedDB database: what a whole-collection read of those fields reads instead of the
 * documents (the search index's build reads four short fields of 200,000 patients of about 1.5 KB
 * each; most of that read's time is the engine turning stored documents into objects).
 *
 * - The copy holds the stored values as the storage below field encryption receives them: an
 *   encrypted field stays the same ciphertext, nothing is decrypted to be kept here.
 * - It is a log: every write of this storage adds one row holding an entry for each document it
 *   stored: the fields' values in the order of `fields` for a live document, the bare primary key
 *   for a deleted one (a tombstone). One request per write rather than one per document: both
 *   engines charge far more per request than for the bytes of a few short fields.
 * - A row's key is [sequence, entries]: the sequence (kept in the state row) sorts rows in write
 *   order, the entry count lets a read size its requests from the keys alone.
 * - The newest entry of an id decides it: a read goes from the newest row back, entries of a row
 *   from its last, keeps the first entry it meets per id and passes over tombstones.
 * - Every write of this storage adds its row in the same transaction as the documents (inserts,
 *   updates, deletions, pulled pages and restores alike: they all come through the storage's bulk
 *   write), so the copy and the documents cannot part.
 * - A store that lacks the copy (a clinic's store from before it, or with an earlier build's table,
 *   which is emptied once this one is built) has it built in the background from an empty log: short
 *   transactions that each read a range of documents and add a row of their live entries; reads use
 *   the documents until it is complete. A write between two steps adds a newer row, which wins; a
 *   deletion before the step of its range leaves the document out of that step's row.
 * - Superseded entries accumulate with edits: when the log holds many more entries than there are
 *   live documents, it is built again at the next open (compaction), while reads go on using it:
 *   the build's rows are newer than every row before it, and those go once it is done.
 * - The state row records a build's progress, the entries in the log, the next row's sequence and
 *   the store's newest write as this storage last saw it (the last key of the [_meta.lwt+primary]
 *   index). A write by a program that does not keep the copy moves that key without moving the
 *   state row: at the next open, at a read, or during a build, the copy is then built again from the
 *   start rather than trusted.
 */

import type { RxDocumentData } from 'rxdb';
import type { ClinicCollectionName } from './collections';

type Doc = RxDocumentData<Record<string, unknown>>;

/** The fields the patient search index reads. */
export const PATIENT_SEARCH_FIELDS = ['id', 'searchTokens', 'phoneLastFour', 'clinicFileNumber'] as const;

export interface ProjectionSpec {
  /** The table beside the documents' table. */
  table: string;
  fields: readonly string[];
  /** Tables of an earlier build's copy: emptied once this one is built. */
  replaces?: readonly string[];
}

/** The collections whose current store keeps a projection. */
export const STORED_PROJECTIONS: Partial<Record<ClinicCollectionName, ProjectionSpec>> = {
  patients: { table: 'searchFieldLog', fields: PATIENT_SEARCH_FIELDS, replaces: ['searchFields'] },
};

/** A live document's fields in the order of `fields`, or a deleted document's primary key. */
export type LogEntry = unknown[] | string;
/** A row's key: its sequence in write order and its number of entries. */
type RowKey = [number, number];

// A number sorts before every array in IndexedDB: the state row lies outside the rows' key range.
const STATE_KEY = 0;
/** Documents read per build transaction: short enough that a write waits little behind one. */
const BUILD_CHUNK = 1000;
/** A build waits this long after the store opens, so the first screens' reads go first. */
const BUILD_DELAY_MS = 2000;
/** Compaction once the log holds more than COMPACT_FACTOR × live documents + COMPACT_SLACK entries. */
const COMPACT_FACTOR = 1.5;
const COMPACT_SLACK = 10_000;

interface Checkpoint {
  lwt: number;
  id: string;
}

interface Build {
  /** The last primary key whose range the build has written; null before its first step. */
  through: string | null;
  /** Compaction: the rows before this sequence are dropped when the build ends; null for a build from empty. */
  dropBelow: number | null;
  /** The entries of those rows. */
  dropEntries: number;
}

interface ProjectionState {
  /** Every live document has its newest entry in the log: reads may use it. */
  complete: boolean;
  build: Build | null;
  newest: Checkpoint | null;
  /** Entries in the log, superseded ones and tombstones included. */
  entries: number;
  /** The sequence of the next row. */
  next: number;
}

function later(a: Checkpoint | null, b: Checkpoint | null): Checkpoint | null {
  if (!a) return b;
  if (!b) return a;
  return b.lwt > a.lwt || (b.lwt === a.lwt && b.id > a.id) ? b : a;
}

function sameCheckpoint(a: Checkpoint | null, b: Checkpoint | null): boolean {
  return a === null ? b === null : b !== null && a.lwt === b.lwt && a.id === b.id;
}

const isCount = (v: unknown): v is number => typeof v === 'number' && Number.isInteger(v) && v >= 0;

function asState(value: unknown): ProjectionState | null {
  if (!value || typeof value !== 'object') return null;
  const v = value as Partial<ProjectionState>;
  if (typeof v.complete !== 'boolean' || !isCount(v.entries) || !isCount(v.next)) return null;
  const b = v.build;
  if (b !== null && (typeof b !== 'object' || (b.through !== null && typeof b.through !== 'string') || (b.dropBelow !== null && !isCount(b.dropBelow)))) return null;
  return { complete: v.complete, build: b ?? null, newest: v.newest ?? null, entries: v.entries, next: v.next };
}

function request<T>(req: IDBRequest<T>): Promise<T> {
  return new Promise((resolve, reject) => {
    req.onsuccess = () => resolve(req.result);
    req.onerror = () => reject(req.error);
  });
}

function transactionDone(tx: IDBTransaction): Promise<void> {
  return new Promise((resolve, reject) => {
    tx.oncomplete = () => resolve();
    tx.onabort = () => reject(tx.error ?? new Error('IndexedDB transaction aborted'));
  });
}

/**
 * Reads a whole store (from `first`) batchSize records at a time in key order and hands each batch
 * to onValues. The next batch is asked for before the one in hand is handed on, so the engine reads
 * while the caller works (a whole-collection read at clinic scale is otherwise one long wait and
 * then one long pause). A throwing onValues ends the read with its error.
 */
/** Where a store's newest write stands: the last key of its [_meta.lwt+id] index. */
export type NewestKey = { lwt: number; id: string } | null;

/**
 * Whether `key` is the newest entry of the write-order index (null: the index is empty), asked with
 * a count: in a read-write transaction no index cursor may be left before its end, because the
 * web engine keeps such a cursor's database statement open past the commit, and that open read
 * stops every checkpoint of the database's write-ahead log until the page closes the database (a
 * bulk write then leaves a log of gigabytes that the next open must fold in).
 */
export function isNewestKey(index: IDBIndex, keyRange: typeof IDBKeyRange, key: NewestKey): Promise<boolean> {
  return request(newestCheck(index, keyRange, key)).then((n) => n === (key === null ? 0 : 1));
}

/** The count isNewestKey asks: 0 for an empty index (key null), 1 when `key` is the newest entry. */
export function newestCheck(index: IDBIndex, keyRange: typeof IDBKeyRange, key: NewestKey): IDBRequest<number> {
  return key === null ? index.count() : index.count(keyRange.lowerBound([key.lwt, key.id]));
}

/** The newest entry of the write-order index, read with a cursor in a read-only transaction of its own. */
export async function readNewestKey(db: IDBDatabase, docsTable: string, lwtIndex: string): Promise<NewestKey> {
  const tx = db.transaction(docsTable, 'readonly');
  const cursor = await request(tx.objectStore(docsTable).index(lwtIndex).openKeyCursor(null, 'prev'));
  const key = cursor ? (cursor.key as [number, string]) : null;
  await transactionDone(tx);
  return key ? { lwt: key[0], id: key[1] } : null;
}

export function readPipelined<T>(
  store: IDBObjectStore,
  first: IDBKeyRange | undefined,
  batchSize: number,
  after: (last: T) => IDBKeyRange,
  onValues: (values: T[]) => void,
): Promise<void> {
  return new Promise<void>((resolve, reject) => {
    let failed = false;
    const ask = (range: IDBKeyRange | undefined) => {
      const req = store.getAll(range, batchSize);
      req.onerror = () => reject(req.error);
      req.onsuccess = () => {
        if (failed) return;
        const values = req.result as T[];
        const more = values.length === batchSize;
        if (more) ask(after(values[values.length - 1]));
        try {
          if (values.length > 0) onValues(values);
        } catch (err) {
          failed = true;
          reject(err);
          return;
        }
        if (!more) resolve();
      };
    };
    ask(first);
  });
}

/** The key range of a log's rows (the state row lies outside it). */
export function logRows(keyRange: typeof IDBKeyRange): IDBKeyRange {
  return keyRange.lowerBound([]);
}

/**
 * Reads rows of a log (their keys `keys`, in key order, read in the same transaction) newest first,
 * consecutive rows of about `entriesPerRead` entries together in one request (a larger row alone),
 * and hands each request's rows to onRows newest first. As readPipelined: the next request is made
 * before the rows in hand are handed on, and a throwing onRows ends the read with its error.
 */
export function readLogNewestFirst(
  store: IDBObjectStore,
  keyRange: typeof IDBKeyRange,
  keys: readonly IDBValidKey[],
  entriesPerRead: number,
  onRows: (rows: LogEntry[][]) => void,
): Promise<void> {
  const sized = keys as readonly RowKey[];
  let end = sized.length;
  const nextRange = (): IDBKeyRange | null => {
    if (end === 0) return null;
    let from = end - 1;
    let entries = sized[from][1];
    while (from > 0 && entries + sized[from - 1][1] <= entriesPerRead) entries += sized[--from][1];
    const range = keyRange.bound(sized[from], sized[end - 1]);
    end = from;
    return range;
  };
  return new Promise<void>((resolve, reject) => {
    let failed = false;
    const ask = (range: IDBKeyRange | null) => {
      if (!range) return resolve();
      const req = store.getAll(range);
      req.onerror = () => reject(req.error);
      req.onsuccess = () => {
        if (failed) return;
        const rows = (req.result as LogEntry[][]).reverse();
        const following = nextRange();
        if (following) ask(following);
        try {
          onRows(rows);
        } catch (err) {
          failed = true;
          reject(err);
          return;
        }
        if (!following) resolve();
      };
    };
    ask(nextRange());
  });
}

/** The entries of one write, added to the log as one row in that write's transaction. */
export interface ProjectionWrite {
  /** A document the write stored (storage form); a later call for the same id replaces the earlier. */
  wrote(doc: Doc): void;
  /** An insert was refused: the stored document's entry follows from a read placed now. */
  correcting(): void;
  /**
   * After every request of the write is placed: the row and the state row (the written documents'
   * newest write) go in once every outcome is known.
   */
  finish(newest: () => Checkpoint | null): void;
}

export interface ProjectionStore {
  readonly spec: ProjectionSpec;
  /** Whether `fields` are all in the projection. */
  covers(fields: readonly string[]): boolean;
  /** Whether the projection is complete now (after the first look at the store). */
  usable(): Promise<boolean>;
  /** Settles once the projection is complete and no build of it is under way or due; starts one at once. */
  whenBuilt(): Promise<void>;
  /** In a write transaction over both tables (`table` is the projection's): its row. */
  beginWrite(table: IDBObjectStore): ProjectionWrite;
  /** A write that did not keep the projection: it is built again. */
  invalidate(): void;
  /**
   * `fields` (a subset of the projection's) of every live document once, in no set order, batch by
   * batch; false, with nothing handed on, when the projection is not complete in the read's own
   * transaction (the caller reads the documents).
   */
  scan(fields: readonly string[], batchSize: number, onBatch: (documents: Doc[]) => void): Promise<boolean>;
}

export interface ProjectionHost {
  database(): Promise<IDBDatabase>;
  keyRange: typeof IDBKeyRange;
  docsTable: string;
  /** The index of the documents by last write, its key [lwt, primary]. */
  lwtIndex: string;
  primaryPath: string;
  /** A stored (Dexie-form) document as the storage returns it. */
  fromStored(value: Record<string, unknown>): Doc;
  /** The store's live documents (null when unknown). */
  liveCount(): Promise<number | null>;
  closed(): boolean;
}

export function createProjectionStore(spec: ProjectionSpec, host: ProjectionHost): ProjectionStore {
  const { table, fields } = spec;
  const { keyRange, primaryPath } = host;
  const fieldSet = new Set(fields);
  const primaryAt = fields.indexOf(primaryPath);
  if (primaryAt < 0) throw new Error(`the projection ${table} must hold the primary key ${primaryPath}`);
  const rows = logRows(keyRange);
  let complete = false;
  let building: Promise<void> | null = null;
  let timer: ReturnType<typeof setTimeout> | null = null;
  let wake: (() => void) | null = null;
  let compactionAsked = false;

  const entryOf = (doc: Doc): LogEntry => (doc._deleted ? (doc[primaryPath] as string) : fields.map((f) => doc[f]));
  const addRow = (store: IDBObjectStore, state: ProjectionState, entries: LogEntry[]) => {
    store.add(entries, [state.next, entries.length] satisfies RowKey);
    state.next += 1;
    state.entries += entries.length;
  };

  async function newestOf(tx: IDBTransaction): Promise<Checkpoint | null> {
    const cursor = await request(tx.objectStore(host.docsTable).index(host.lwtIndex).openKeyCursor(null, 'prev'));
    return cursor ? { lwt: (cursor.key as [number, string])[0], id: (cursor.key as [number, string])[1] } : null;
  }

  /** One build step: the next range of documents into a row; whether no build is left to do. */
  async function buildStep(): Promise<boolean> {
    const db = await host.database();
    // Read before the step's write transaction, and checked in it (see isNewestKey).
    const newest = await readNewestKey(db, host.docsTable, host.lwtIndex);
    const tx = db.transaction([host.docsTable, table], 'readwrite');
    const done = transactionDone(tx);
    const log = tx.objectStore(table);
    let finished = false;
    try {
      const [stored, still] = await Promise.all([
        request(log.get(STATE_KEY)).then(asState),
        isNewestKey(tx.objectStore(host.docsTable).index(host.lwtIndex), keyRange, newest),
      ]);
      if (!still) {
        // A write came between the two reads: the next step looks again.
        await done;
        return false;
      }
      let state: ProjectionState;
      if (!stored || !sameCheckpoint(stored.newest, newest) || (!stored.complete && !stored.build)) {
        // Not begun, or a write that did not keep the log came between: from an empty log.
        complete = false;
        log.clear();
        state = { complete: false, build: { through: null, dropBelow: null, dropEntries: 0 }, newest, entries: 0, next: 1 };
      } else if (stored.build) {
        state = stored;
      } else if (compactionAsked) {
        state = { ...stored, build: { through: null, dropBelow: stored.next, dropEntries: stored.entries } };
      } else {
        finished = true;
        state = stored;
      }
      compactionAsked = false;
      const build = state.build;
      if (build) {
        const from = build.through === null ? keyRange.lowerBound('') : keyRange.lowerBound(build.through, true);
        const values = (await request(tx.objectStore(host.docsTable).getAll(from, BUILD_CHUNK))) as Record<string, unknown>[];
        const entries: LogEntry[] = [];
        for (const value of values) {
          const doc = host.fromStored(value);
          if (!doc._deleted) entries.push(entryOf(doc));
        }
        if (entries.length > 0) addRow(log, state, entries);
        finished = values.length < BUILD_CHUNK;
        if (!finished) state.build = { ...build, through: values[values.length - 1][primaryPath] as string };
        else {
          // Every live document has an entry from this build or a later write: what came before goes.
          if (build.dropBelow !== null) {
            log.delete(keyRange.bound([], [build.dropBelow], false, true));
            state.entries -= build.dropEntries;
          }
          state.complete = true;
          state.build = null;
        }
        log.put(state, STATE_KEY);
      }
    } catch (err) {
      try {
        tx.abort();
      } catch {
        // Already over.
      }
      await done.catch(() => undefined);
      throw err;
    }
    await done;
    return finished;
  }

  /** Empties an earlier build's table, which nothing reads any more. */
  async function emptyReplaced(): Promise<void> {
    const db = await host.database();
    const names = (spec.replaces ?? []).filter((name) => db.objectStoreNames.contains(name));
    if (names.length === 0) return;
    const tx = db.transaction(names, 'readwrite');
    for (const name of names) tx.objectStore(name).clear();
    await transactionDone(tx);
  }

  async function build(): Promise<void> {
    for (;;) {
      if (host.closed()) throw new Error('storage instance is closed');
      if (await buildStep()) {
        complete = true;
        await emptyReplaced().catch(() => undefined);
        return;
      }
      // Between steps the engine serves other requests.
      await new Promise((resolve) => setTimeout(resolve, 0));
    }
  }

  function startBuild(delayMs: number): Promise<void> {
    if (building) {
      if (delayMs === 0) wake?.();
      return building;
    }
    building = new Promise<void>((resolve) => {
      wake = () => {
        if (timer) clearTimeout(timer);
        timer = null;
        wake = null;
        resolve();
      };
      timer = setTimeout(wake, delayMs);
    })
      .then(build)
      .finally(() => (building = null));
    if (delayMs === 0) wake?.();
    // A build cut short (the store closed) is taken up at the next open.
    building.catch(() => undefined);
    return building;
  }

  /** Compaction at this open when superseded entries far outnumber the live documents. */
  async function compactIfLarge(entries: number): Promise<void> {
    if (entries <= COMPACT_SLACK) return;
    const live = await host.liveCount();
    if (live === null || entries <= COMPACT_FACTOR * live + COMPACT_SLACK) return;
    compactionAsked = true;
    void startBuild(BUILD_DELAY_MS);
  }

  let compactionDecided: Promise<void> = Promise.resolve();

  function invalidate(): void {
    complete = false;
    void (async () => {
      const db = await host.database();
      const tx = db.transaction(table, 'readwrite');
      tx.objectStore(table).delete(STATE_KEY);
      await transactionDone(tx);
      await startBuild(BUILD_DELAY_MS);
    })().catch(() => undefined);
  }

  /** The first look: complete and not passed by a write, or to be built. */
  const opened: Promise<void> = (async () => {
    const db = await host.database();
    const tx = db.transaction([host.docsTable, table], 'readonly');
    const state = asState(await request(tx.objectStore(table).get(STATE_KEY)));
    const newest = await newestOf(tx);
    const trusted = state !== null && sameCheckpoint(state.newest, newest);
    if (trusted && state.complete) {
      complete = true;
      // A compaction cut short goes on; else one may be due.
      if (state.build) void startBuild(BUILD_DELAY_MS);
      else {
        compactionDecided = compactIfLarge(state.entries).catch(() => undefined);
        void emptyReplaced().catch(() => undefined);
      }
    }
    // A new, empty store is complete after one step that finds nothing: at once.
    else if (newest === null) await startBuild(0);
    else void startBuild(BUILD_DELAY_MS);
  })();
  opened.catch(() => undefined);

  return {
    spec,
    covers: (asked) => asked.every((f) => fieldSet.has(f)),
    async usable() {
      await opened.catch(() => undefined);
      return complete;
    },
    async whenBuilt() {
      await opened;
      await compactionDecided;
      if (!complete || building) await startBuild(0);
    },
    beginWrite(store) {
      const entries = new Map<string, LogEntry>();
      let corrections = false;
      return {
        wrote: (doc) => void entries.set(doc[primaryPath] as string, entryOf(doc)),
        correcting: () => void (corrections = true),
        finish(newest) {
          const first = store.get(STATE_KEY);
          first.onsuccess = () => {
            const state = asState(first.result);
            // No state row: a store whose build has not begun; the build starts from an empty log.
            if (!state) return;
            state.newest = later(state.newest, newest());
            const put = () => {
              if (entries.size > 0) addRow(store, state, [...entries.values()]);
              store.put(state, STATE_KEY);
            };
            if (!corrections) return put();
            // A refused insert's entry (the stored document's) comes from a read placed before this
            // request's answer: the row goes in once a request placed now is answered.
            store.count(STATE_KEY).onsuccess = put;
          };
        },
      };
    },
    invalidate,
    async scan(asked, batchSize, onBatch) {
      const positions = asked.map((f) => fields.indexOf(f));
      const project = (entry: unknown[]): Doc => {
        const doc: Record<string, unknown> = {};
        for (let i = 0; i < asked.length; i++) {
          const v = entry[positions[i]];
          if (v !== undefined) doc[asked[i]] = v;
        }
        return doc as Doc;
      };
      const db = await host.database();
      const tx = db.transaction([host.docsTable, table], 'readonly');
      const store = tx.objectStore(table);
      const [state, newest, keys] = await Promise.all([request(store.get(STATE_KEY)).then(asState), newestOf(tx), request(store.getAllKeys(rows))]);
      if (!state?.complete || !sameCheckpoint(state.newest, newest)) {
        // Passed by a write that did not keep it (another program's, in another window): built again.
        if (state?.complete) invalidate();
        return false;
      }
      // Ids whose newest entry has been met: an older one of theirs is superseded.
      const seen = new Set<string>();
      let batch: Doc[] = [];
      await readLogNewestFirst(store, keyRange, keys, batchSize, (read) => {
        for (const row of read) {
          for (let i = row.length - 1; i >= 0; i--) {
            const entry = row[i];
            const id = typeof entry === 'string' ? entry : (entry[primaryAt] as string);
            if (seen.has(id)) continue;
            seen.add(id);
            if (typeof entry === 'string') continue;
            batch.push(project(entry));
            if (batch.length === batchSize) {
              const full = batch;
              batch = [];
              onBatch(full);
            }
          }
        }
      });
      if (batch.length > 0) onBatch(batch);
      return true;
    },
  };
}
