/**
 * A small stored copy of a few fields of every live document, kept beside a collection's documents
 * in the same IndexedDB database: what a whole-collection read of those fields reads instead of the
 * documents (the search index's build reads four short fields of 200,000 patients of about 1.5 KB
 * each; most of that read's time is the engine turning stored documents into objects).
 *
 * - The copy holds the stored values as the storage below field encryption receives them: an
 *   encrypted field stays the same ciphertext, nothing is decrypted to be kept here.
 * - One row per live document, keyed by its primary key, its value the fields' values in the order
 *   of `fields`. A deleted document has no row.
 * - Every write of this storage changes the rows in the same transaction as the documents (inserts,
 *   updates, deletions, pulled pages and restores alike: they all come through the storage's bulk
 *   write), so the copy and the documents cannot part.
 * - A store that lacks the copy (a clinic's store from before it, the table is then added when the
 *   store is next opened) has it built in the background, in short transactions that read a range
 *   of documents and write their rows; reads use the documents until it is complete.
 * - The state row records how far a build has come and the store's newest write as this storage
 *   last saw it (the last key of the [_meta.lwt+primary] index). A write by a program that does not
 *   keep the copy moves that key without moving the state row: at the next open, or during a build,
 *   the copy is then built again from the start rather than trusted.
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
}

/** The collections whose current store keeps a projection. */
export const STORED_PROJECTIONS: Partial<Record<ClinicCollectionName, ProjectionSpec>> = {
  patients: { table: 'searchFields', fields: PATIENT_SEARCH_FIELDS },
};

// Numbers sort before every string in IndexedDB: the state row lies outside the rows' key range.
const STATE_KEY = 0;
/** Documents read per build transaction: short enough that a write waits little behind one. */
const BUILD_CHUNK = 1000;
/** A build waits this long after the store opens, so the first screens' reads go first. */
const BUILD_DELAY_MS = 2000;

interface Checkpoint {
  lwt: number;
  id: string;
}

interface ProjectionState {
  complete: boolean;
  /** The last primary key whose range a build has written; null before the first. */
  through: string | null;
  newest: Checkpoint | null;
}

function later(a: Checkpoint | null, b: Checkpoint | null): Checkpoint | null {
  if (!a) return b;
  if (!b) return a;
  return b.lwt > a.lwt || (b.lwt === a.lwt && b.id > a.id) ? b : a;
}

function sameCheckpoint(a: Checkpoint | null, b: Checkpoint | null): boolean {
  return a === null ? b === null : b !== null && a.lwt === b.lwt && a.id === b.id;
}

function asState(value: unknown): ProjectionState | null {
  if (!value || typeof value !== 'object') return null;
  const v = value as Partial<ProjectionState>;
  if (typeof v.complete !== 'boolean' || (v.through !== null && typeof v.through !== 'string')) return null;
  return { complete: v.complete, through: v.through ?? null, newest: v.newest ?? null };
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

export interface ProjectionStore {
  readonly spec: ProjectionSpec;
  /** Whether `fields` are all in the projection. */
  covers(fields: readonly string[]): boolean;
  /** Whether the projection is complete now (after the first look at the store). */
  usable(): Promise<boolean>;
  /** Settles once the projection is complete; starts a pending build at once. */
  whenBuilt(): Promise<void>;
  /** In a write transaction over both tables: the row of one written document (storage form). */
  wrote(table: IDBObjectStore, doc: Doc): void;
  /** In the same transaction, after its writes: the written documents' newest write into the state row. */
  finishWrite(table: IDBObjectStore, newest: () => Checkpoint | null): void;
  /** A write that did not keep the projection: it is built again. */
  invalidate(): void;
  /** Rows of `fields` (a subset of the projection's) of every live document in key order, batch by batch. */
  scan(fields: readonly string[], batchSize: number, onBatch: (documents: Doc[]) => void): Promise<void>;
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
  closed(): boolean;
}

export function createProjectionStore(spec: ProjectionSpec, host: ProjectionHost): ProjectionStore {
  const { table, fields } = spec;
  const { keyRange, primaryPath } = host;
  const fieldSet = new Set(fields);
  const primaryAt = fields.indexOf(primaryPath);
  if (primaryAt < 0) throw new Error(`the projection ${table} must hold the primary key ${primaryPath}`);
  let complete = false;
  let building: Promise<void> | null = null;
  let timer: ReturnType<typeof setTimeout> | null = null;
  let wake: (() => void) | null = null;

  const rowOf = (doc: Doc): unknown[] => fields.map((f) => doc[f]);
  const put = (store: IDBObjectStore, doc: Doc) => {
    const key = doc[primaryPath] as IDBValidKey;
    if (doc._deleted) store.delete(key);
    else store.put(rowOf(doc), key);
  };

  async function newestOf(tx: IDBTransaction): Promise<Checkpoint | null> {
    const cursor = await request(tx.objectStore(host.docsTable).index(host.lwtIndex).openKeyCursor(null, 'prev'));
    return cursor ? { lwt: (cursor.key as [number, string])[0], id: (cursor.key as [number, string])[1] } : null;
  }

  /** One build step: the next range of documents into rows; whether the projection is now complete. */
  async function buildStep(): Promise<boolean> {
    const db = await host.database();
    const tx = db.transaction([host.docsTable, table], 'readwrite');
    const done = transactionDone(tx);
    const rows = tx.objectStore(table);
    let finished = false;
    try {
      let state = asState(await request(rows.get(STATE_KEY)));
      const newest = await newestOf(tx);
      if (state?.complete && sameCheckpoint(state.newest, newest)) {
        finished = true;
      } else {
        // Not begun, or a write that did not keep the rows came between: from the start.
        if (!state || state.complete || !sameCheckpoint(state.newest, newest)) state = { complete: false, through: null, newest };
        const from = state.through === null ? keyRange.lowerBound('') : keyRange.lowerBound(state.through, true);
        const values = (await request(tx.objectStore(host.docsTable).getAll(from, BUILD_CHUNK))) as Record<string, unknown>[];
        const last = values.length > 0 ? (values[values.length - 1][primaryPath] as string) : null;
        finished = values.length < BUILD_CHUNK;
        // The rows of this range are exactly its live documents: stale ones go first.
        const upTo = finished ? null : last;
        const lower = state.through === null ? '' : state.through;
        rows.delete(upTo === null ? keyRange.lowerBound(lower, state.through !== null) : keyRange.bound(lower, upTo, state.through !== null, false));
        for (const value of values) put(rows, host.fromStored(value));
        rows.put({ complete: finished, through: finished ? null : last, newest: state.newest } satisfies ProjectionState, STATE_KEY);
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

  async function build(): Promise<void> {
    for (;;) {
      if (host.closed()) throw new Error('storage instance is closed');
      if (await buildStep()) {
        complete = true;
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

  /** The first look: complete and not passed by a write, or to be built. */
  const opened: Promise<void> = (async () => {
    const db = await host.database();
    const tx = db.transaction([host.docsTable, table], 'readonly');
    const state = asState(await request(tx.objectStore(table).get(STATE_KEY)));
    const newest = await newestOf(tx);
    if (state?.complete && sameCheckpoint(state.newest, newest)) complete = true;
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
      if (!complete) await startBuild(0);
    },
    wrote: put,
    finishWrite(store, newest) {
      const get = store.get(STATE_KEY);
      get.onsuccess = () => {
        const state = asState(get.result);
        // No state row: a store whose build has not begun; the build starts from its own newest.
        if (!state) return;
        store.put({ ...state, newest: later(state.newest, newest()) } satisfies ProjectionState, STATE_KEY);
      };
    },
    invalidate() {
      complete = false;
      void (async () => {
        const db = await host.database();
        const tx = db.transaction(table, 'readwrite');
        tx.objectStore(table).delete(STATE_KEY);
        await transactionDone(tx);
        await startBuild(BUILD_DELAY_MS);
      })().catch(() => undefined);
    },
    async scan(asked, batchSize, onBatch) {
      const positions = asked.map((f) => fields.indexOf(f));
      const project = (row: unknown[]): Doc => {
        const doc: Record<string, unknown> = {};
        for (let i = 0; i < asked.length; i++) {
          const v = row[positions[i]];
          if (v !== undefined) doc[asked[i]] = v;
        }
        return doc as Doc;
      };
      const db = await host.database();
      const store = db.transaction(table, 'readonly').objectStore(table);
      await readPipelined<unknown[]>(store, keyRange.lowerBound(''), batchSize, (last) => keyRange.lowerBound(last[primaryAt] as IDBValidKey, true), (values) =>
        onBatch(values.map(project)),
      );
    },
  };
}
