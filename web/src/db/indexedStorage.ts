/**
 * The clinic database's IndexedDB storage: the database library's Dexie storage with three changes
 * that a 200,000-patient clinic needs.
 * - The storage-level indexes of storageIndexes.ts are added to each current collection's store.
 * - Queries are planned by queryPlan.ts and run as one index walk in either direction that stops
 *   once the requested page is complete; what the walk's order does not settle (ties, or an order
 *   no index gives) is sorted afterwards.
 * - Counts: an index count over the plan's key range when the index decides the whole selector;
 *   the live count of a whole collection (the patients badge, the dashboard) is kept by the storage
 *   itself: counted once in the background when the store opens and then moved by every change
 *   event, this page's and other pages'; while it is being counted the count is taken from IndexedDB.
 * - A collection of storedProjection.ts keeps a small copy of a few fields of each live document
 *   beside its documents, written with them; a read of only those fields reads the copy.
 *
 * Documents are stored exactly as the Dexie storage stores them (booleans of indexed fields as
 * "1"/"0"); every other operation is the Dexie storage's own.
 */

import {
  META_INSTANCE_SCHEMA_TITLE,
  getProperty,
  getQueryMatcher,
  getSortComparator,
  normalizeMangoQuery,
} from 'rxdb';
import type {
  BulkWriteRow,
  EventBulk,
  FilledMangoQuery,
  MangoQuery,
  RxCollection,
  PreparedQuery,
  RxDocumentData,
  RxJsonSchema,
  RxStorage,
  RxStorageBulkWriteResponse,
  RxStorageChangeEvent,
  RxStorageCountResult,
  RxStorageDefaultCheckpoint,
  RxStorageInstance,
  RxStorageInstanceCreationParams,
  RxStorageQueryResult,
} from 'rxdb';
import {
  dexieReplaceIfStartsWithPipe,
  fromDexieToStorage,
  fromStorageToDexie,
  getKeyRangeByQueryPlan,
  getRxStorageDexie,
} from 'rxdb/plugins/storage-dexie';
import type { Subject } from 'rxjs';
import type { Dexie, Table } from 'dexie';
import { CLINIC_SCHEMAS, underlyingDatabaseName, type ClinicCollectionName } from './collections';
import { planClinicQuery, type ClinicQueryPlan } from './queryPlan';
import { STORAGE_INDEXES } from './storageIndexes';
import { createProjectionStore, newestCheck, readPipelined, STORED_PROJECTIONS, type ProjectionSpec, type ProjectionStore } from './storedProjection';
import { declareDocumentsWithout, deleteStoredIndexes, retiredIndexNames, withoutRetired } from './retiredIndexes';
import { revisionAfter, WRITES_OVER_STORED, type OverStoredRow } from './overStored';

type Doc = RxDocumentData<Record<string, unknown>>;
type AnyStorage = RxStorage<unknown, unknown>;
type DexieInstance = RxStorageInstance<Doc, Promise<DexieState>, unknown>;

interface DexieState {
  dexieDb: Dexie & { _options: { IDBKeyRange?: typeof IDBKeyRange; indexedDB?: IDBFactory } };
  dexieTable: Table;
  booleanIndexes: string[];
}

const DOCS_TABLE = 'docs';

/**
 * The collection's schema with its storage-level indexes, when `schema` is its current version, and
 * the fields of those indexes that a document may lack: IndexedDB leaves a document without them
 * out of the index (the Dexie storage refuses such fields unless listed as required, so the
 * storage's copy of the schema lists them), and the planner uses such an index only where the query
 * bounds the field.
 */
export function withStorageIndexes(
  collectionName: string,
  schema: RxJsonSchema<Doc>,
  options: { dropUnused?: boolean } = {},
): { schema: RxJsonSchema<Doc>; sparse: Set<string> } {
  const current = (CLINIC_SCHEMAS as Record<string, RxJsonSchema<unknown> | undefined>)[collectionName];
  const extra = STORAGE_INDEXES[collectionName as ClinicCollectionName] ?? [];
  const sparse = new Set<string>();
  if (!current || current.version !== schema.version) return { schema, sparse };
  // Those no query walks are not kept (retiredIndexes.ts), unless every one is asked for (an earlier build's store).
  const listed = (schema.indexes ?? []) as (string | string[])[];
  const indexes = options.dropUnused === false ? [...listed] : withoutRetired(collectionName, listed);
  const required = new Set((schema.required ?? []) as string[]);
  const have = new Set(indexes.map((i) => (typeof i === 'string' ? i : i.join(','))));
  for (const index of extra) {
    if (have.has(index.join(','))) continue;
    indexes.push([...index]);
    for (const field of index) if (!required.has(field)) sparse.add(field);
  }
  return { schema: { ...schema, indexes, required: [...required, ...sparse] as never }, sparse };
}

function indexName(index: readonly string[]): string {
  return `[${index.map((f) => dexieReplaceIfStartsWithPipe(f)).join('+')}]`;
}

/** The index of every store by write time (the database library adds it to each). */
function lwtIndex(primaryPath: string): string {
  return indexName(['_meta.lwt', primaryPath]);
}

function isWholeLiveCount(query: FilledMangoQuery<Doc>): boolean {
  const keys = Object.keys(query.selector ?? {});
  const deleted = (query.selector as Record<string, { $eq?: unknown } | undefined>)._deleted;
  return keys.length === 1 && keys[0] === '_deleted' && deleted?.$eq === false;
}

function sameGroup(a: Doc, b: Doc, fields: readonly string[]): boolean {
  for (const f of fields) if (a[f] !== b[f]) return false;
  return true;
}

type IndexWithRecords = IDBIndex & {
  getAllRecords?: (options: { query: IDBKeyRange; count?: number; direction: IDBCursorDirection }) => IDBRequest<{ key: IDBValidKey; value: unknown }[]>;
};

function request<T>(req: IDBRequest<T>): Promise<T> {
  return new Promise((resolve, reject) => {
    req.onsuccess = () => resolve(req.result);
    req.onerror = () => reject(req.error);
  });
}

/**
 * The next `size` entries (all when 0) of the index within `range` in `direction`, with the index
 * key of the last one. One request where the engine can: getAll forwards, getAllRecords backwards;
 * otherwise three (each step of a cursor would be a round trip to the engine).
 */
async function readBatch(
  index: IndexWithRecords,
  fields: readonly string[],
  range: IDBKeyRange,
  direction: 'next' | 'prev',
  size: number,
  keyRange: typeof IDBKeyRange,
): Promise<{ values: unknown[]; lastKey: IDBValidKey | null }> {
  const count = size > 0 ? size : undefined;
  if (direction === 'next') {
    const values = await request(index.getAll(range, count));
    const last = values[values.length - 1] as Record<string, unknown> | undefined;
    return { values, lastKey: last ? (fields.map((f) => getProperty(last, dexieReplaceIfStartsWithPipe(f))) as IDBValidKey) : null };
  }
  if (index.getAllRecords) {
    const records = await request(index.getAllRecords({ query: range, count, direction }));
    return { values: records.map((r) => r.value), lastKey: records.length > 0 ? records[records.length - 1].key : null };
  }
  // Backwards without getAllRecords: a key cursor finds the entry `size` places from the end
  // (two requests), then one getAll reads forwards from there and the batch is turned around.
  let from: IDBValidKey | null = null;
  if (count !== undefined) {
    const keyCursor = index.openKeyCursor(range, 'prev');
    from = await new Promise<IDBValidKey | null>((resolve, reject) => {
      let moved = false;
      keyCursor.onerror = () => reject(keyCursor.error);
      keyCursor.onsuccess = () => {
        const cursor = keyCursor.result;
        if (!cursor) return resolve(null);
        if (moved || count === 1) return resolve(cursor.key);
        moved = true;
        cursor.advance(count - 1);
      };
    });
  }
  const part = from === null ? range : keyRange.bound(from, range.upper, false, range.upperOpen);
  const values = (await request(index.getAll(part, count))).reverse();
  const last = values[values.length - 1] as Record<string, unknown> | undefined;
  return { values, lastKey: last ? (fields.map((f) => getProperty(last, dexieReplaceIfStartsWithPipe(f))) as IDBValidKey) : null };
}

/** The part of `range` after `key` in the walk's direction. */
function after(range: IDBKeyRange, key: IDBValidKey, direction: 'next' | 'prev', keyRange: typeof IDBKeyRange): IDBKeyRange {
  return direction === 'next'
    ? keyRange.bound(key, range.upper, true, range.upperOpen)
    : keyRange.bound(range.lower, key, range.lowerOpen, true);
}

/** Entries per request of a walk that reads to the end of its range. */
const SCAN_BATCH = 2000;

/**
 * Walks the plan's index and collects matching documents: all of them, or, when the walk's order
 * gives the query's leading sort fields, up to `need` and the rest of the last group of equal values.
 * Entries are read in batches (the first as large as the page asked for), all in one transaction;
 * `map` (the decryption above) turns each matching document into what the query returns, batch by
 * batch while the engine reads the next one.
 * A page that skips entries, where the index decides the whole selector, starts where a key cursor
 * moved past them ends (skipByKeys): `skipped` says how many lie before the rows returned.
 * A walk to the end of the index [_deleted, primary] reads the store itself by primary key instead
 * and passes over the documents of the other `_deleted` value: the engine then reads its records
 * in order, without a look-up of each one from an index entry (a third of a whole read's time).
 */
async function walk(
  state: DexieState,
  schema: RxJsonSchema<Doc>,
  query: FilledMangoQuery<Doc>,
  plan: ClinicQueryPlan,
  need: number,
  skip = 0,
  map?: (doc: Doc) => Doc,
): Promise<{ rows: Doc[]; skipped: number }> {
  const matcher = plan.selectorSatisfiedByIndex ? null : getQueryMatcher(schema, query as never);
  const keyRange = state.dexieDb._options.IDBKeyRange ?? IDBKeyRange;
  const ranges: IDBKeyRange[] = [];
  try {
    if (plan.inValues) {
      const { position, values } = plan.inValues;
      const ordered = plan.direction === 'prev' ? [...values].reverse() : values;
      for (const value of ordered) {
        const startKeys = [...plan.startKeys];
        const endKeys = [...plan.endKeys];
        startKeys[position] = value;
        endKeys[position] = value;
        ranges.push(getKeyRangeByQueryPlan(state.booleanIndexes, { ...plan, startKeys, endKeys }, keyRange));
      }
    } else {
      ranges.push(getKeyRangeByQueryPlan(state.booleanIndexes, plan, keyRange));
    }
  } catch (err) {
    if ((err as { name?: string }).name === 'DataError') return { rows: [], skipped: 0 };
    throw err;
  }
  const stopEarly = Number.isFinite(need) && (plan.sortServed || plan.orderedBy.length > 0);
  const plainBooleans = simpleBooleans(state.booleanIndexes);
  const primary = typeof schema.primaryKey === 'string' ? schema.primaryKey : (schema.primaryKey as { key: string }).key;
  const byStore = storeRanges(plan, primary, ranges, stopEarly, keyRange);
  const rows: Doc[] = [];
  let skipped = 0;
  await state.dexieDb.transaction('r', state.dexieTable, async (tx) => {
    const store = (tx as unknown as { idbtrans: IDBTransaction }).idbtrans.objectStore(DOCS_TABLE);
    const index = store.index(indexName(plan.index)) as IndexWithRecords;
    if (byStore) {
      let batch = readStoreBatch(store, byStore.ranges[0], primary, keyRange);
      for (let r = 0; ; ) {
        const { values, rest } = await batch;
        const following = rest ?? byStore.ranges[++r];
        if (following) batch = readStoreBatch(store, following, primary, keyRange);
        for (const value of values) {
          if (value._deleted !== byStore.deleted) continue;
          const doc = fromDexieForm(state.booleanIndexes, plainBooleans, value);
          if (matcher && !matcher(doc as never)) continue;
          rows.push(map ? map(doc) : doc);
        }
        if (!following) return;
      }
    }
    if (stopEarly && skip > 0 && !matcher && ranges.length === 1) {
      const start = await skipByKeys(index, ranges[0], plan, skip, keyRange, state.dexieDb._options.indexedDB ?? indexedDB);
      if (!start) return;
      ranges[0] = start.range;
      skipped = start.skipped;
    }
    let boundary: Doc | null = null;
    let tieBatch = 4;
    for (let range of ranges) {
      let size = stopEarly ? Math.max(need - skipped - rows.length, 64) : SCAN_BATCH;
      let next = readBatch(index, plan.index, range, plan.direction, size, keyRange);
      for (;;) {
        const { values, lastKey } = await next;
        const full = values.length === size && lastKey !== null;
        if (full) range = after(range, lastKey, plan.direction, keyRange);
        // A walk that reads to the end asks for its next batch before it works on this one.
        if (full && !stopEarly) next = readBatch(index, plan.index, range, plan.direction, size, keyRange);
        for (const value of values) {
          const doc = fromDexieForm(state.booleanIndexes, plainBooleans, value as Record<string, unknown>);
          if (matcher && !matcher(doc as never)) continue;
          if (boundary && !sameGroup(doc, boundary, plan.orderedBy)) return;
          rows.push(map ? map(doc) : doc);
          if (stopEarly && !boundary && rows.length >= need - skipped) {
            if (plan.sortServed) return;
            boundary = doc;
          }
        }
        if (!full) break;
        if (stopEarly) {
          // Past the page only the rest of its last group of equal values is wanted: usually none.
          size = boundary ? (tieBatch = Math.min(tieBatch * 4, 4096)) : Math.min(size * 4, 4096);
          next = readBatch(index, plan.index, range, plan.direction, size, keyRange);
        }
      }
    }
  });
  return { rows, skipped };
}

/**
 * The plan's ranges as ranges of primary keys, and the `_deleted` value they hold, where the walk
 * reads to the end of the index [_deleted, primary] forwards with `_deleted` fixed; else null.
 */
function storeRanges(
  plan: ClinicQueryPlan,
  primary: string,
  ranges: readonly IDBKeyRange[],
  stopEarly: boolean,
  keyRange: typeof IDBKeyRange,
): { ranges: IDBKeyRange[]; deleted: unknown } | null {
  if (stopEarly || plan.direction !== 'next' || plan.index.length !== 2 || plan.index[0] !== '_deleted' || plan.index[1] !== primary) return null;
  if (ranges.length === 0) return null;
  const deleted = (ranges[0].lower as unknown[])?.[0];
  const out: IDBKeyRange[] = [];
  for (const range of ranges) {
    const lower = range.lower as unknown[];
    const upper = range.upper as unknown[];
    if (!Array.isArray(lower) || !Array.isArray(upper) || lower.length !== 2 || upper.length !== 2) return null;
    if (lower[0] !== deleted || upper[0] !== deleted) return null;
    out.push(keyRange.bound(lower[1], upper[1], range.lowerOpen, range.upperOpen));
  }
  return { ranges: out, deleted };
}

/** The next batch of the store's records within `range` by primary key, and the range after it (null at its end). */
async function readStoreBatch(
  store: IDBObjectStore,
  range: IDBKeyRange,
  primary: string,
  keyRange: typeof IDBKeyRange,
): Promise<{ values: Record<string, unknown>[]; rest: IDBKeyRange | null }> {
  const values = (await request(store.getAll(range, SCAN_BATCH))) as Record<string, unknown>[];
  if (values.length < SCAN_BATCH) return { values, rest: null };
  const last = values[values.length - 1][primary] as IDBValidKey;
  return { values, rest: keyRange.bound(last, range.upper, true, range.upperOpen) };
}

/**
 * Where a page that skips `skip` entries starts, found by moving a key cursor (no documents read):
 * the range from there and how many entries lie before it. When the walk gives only the leading
 * sort fields, the page starts at the first entry of the group of equal values that holds entry
 * `skip`, since the sort afterwards may reorder that group. Null when the range has no more entries.
 */
async function skipByKeys(
  index: IDBIndex,
  range: IDBKeyRange,
  plan: ClinicQueryPlan,
  skip: number,
  keyRange: typeof IDBKeyRange,
  factory: IDBFactory,
): Promise<{ range: IDBKeyRange; skipped: number } | null> {
  const key = await new Promise<IDBValidKey | null>((resolve, reject) => {
    const cursorRequest = index.openKeyCursor(range, plan.direction);
    let moved = false;
    cursorRequest.onerror = () => reject(cursorRequest.error);
    cursorRequest.onsuccess = () => {
      const cursor = cursorRequest.result;
      if (!cursor || moved) return resolve(cursor ? cursor.key : null);
      moved = true;
      cursor.advance(skip);
    };
  });
  if (key === null) return null;
  const backwards = plan.direction === 'prev';
  if (plan.sortServed) {
    return {
      range: backwards ? keyRange.bound(range.lower, key, range.lowerOpen, false) : keyRange.bound(key, range.upper, false, range.upperOpen),
      skipped: skip,
    };
  }
  // The group's values are the key's fields up to the last one the walk orders by. A shorter array
  // sorts before every key it begins, and an array after every string or number: so [prefix] and
  // [prefix, []] lie just outside the group on either side.
  const prefix = (key as IDBValidKey[]).slice(0, plan.index.indexOf(plan.orderedBy[plan.orderedBy.length - 1]) + 1);
  const edge = backwards ? [...prefix, []] : prefix;
  const inside = backwards ? factory.cmp(edge, range.upper) < 0 : factory.cmp(range.lower, edge) < 0;
  if (!inside) return { range, skipped: 0 };
  const before = backwards ? keyRange.bound(edge, range.upper, true, range.upperOpen) : keyRange.bound(range.lower, edge, range.lowerOpen, true);
  const skipped = await request(index.count(before));
  return {
    range: backwards ? keyRange.bound(range.lower, edge, range.lowerOpen, true) : keyRange.bound(edge, range.upper, false, range.upperOpen),
    skipped,
  };
}

async function runQuery(instance: DexieInstance, sparse: Set<string>, query: FilledMangoQuery<Doc>, map?: (doc: Doc) => Doc): Promise<Doc[]> {
  const state = await instance.internals;
  const plan = planClinicQuery(instance.schema, query, sparse);
  const skip = query.skip ?? 0;
  const need = typeof query.limit === 'number' ? skip + query.limit : Infinity;
  let { rows, skipped } = await walk(state, instance.schema, query, plan, need, skip, map);
  if (!plan.sortServed) rows = rows.sort(getSortComparator(instance.schema, query as never) as (a: Doc, b: Doc) => number);
  return rows.slice(skip - skipped, need - skipped);
}

async function countByIndex(instance: DexieInstance, sparse: Set<string>, query: FilledMangoQuery<Doc>): Promise<RxStorageCountResult> {
  const state = await instance.internals;
  const plan = planClinicQuery(instance.schema, query, sparse);
  if (!plan.selectorSatisfiedByIndex) {
    return { count: (await walk(state, instance.schema, query, plan, Infinity)).rows.length, mode: 'slow' };
  }
  let range: IDBKeyRange;
  try {
    range = getKeyRangeByQueryPlan(state.booleanIndexes, plan, state.dexieDb._options.IDBKeyRange);
  } catch (err) {
    if ((err as { name?: string }).name === 'DataError') return { count: 0, mode: 'fast' };
    throw err;
  }
  let count = 0;
  await state.dexieDb.transaction('r', state.dexieTable, async (tx) => {
    const store = (tx as unknown as { idbtrans: IDBTransaction }).idbtrans.objectStore(DOCS_TABLE);
    const request = store.index(indexName(plan.index)).count(range);
    count = await new Promise<number>((resolve, reject) => {
      request.onsuccess = () => resolve(request.result);
      request.onerror = () => reject(request.error);
    });
  });
  return { count, mode: 'fast' };
}

/** Streams a collection's live documents in batches: see scanLive. */
export type LiveBatchHandler = (documents: Doc[]) => void;
type QueryMappedFn = (prepared: PreparedQuery<Doc>, map: (doc: Doc) => Doc) => Promise<RxStorageQueryResult<Doc>>;
/** fromDocuments: read the documents even where a stored projection holds the fields (benchmarks compare both). */
export interface ScanLiveOptions {
  fromDocuments?: boolean;
}
type ScanLiveFn = (fields: readonly string[], batchSize: number, onBatch: LiveBatchHandler, options?: ScanLiveOptions) => Promise<void>;

/**
 * The live documents of the store in primary-key order, only the top-level `fields` of each, handed
 * to onBatch `batchSize` at a time, the engine reading ahead (readPipelined). One read transaction
 * throughout; a throwing onBatch ends the scan with its error.
 */
async function scanLive(instance: DexieInstance, fields: readonly string[], batchSize: number, onBatch: LiveBatchHandler): Promise<void> {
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
    // The store itself in primary-key order, the deleted passed over (see walk).
    return readPipelined<Record<string, unknown>>(store, undefined, batchSize, (last) => keyRange.lowerBound(last[primary] as IDBValidKey, true), (values) => {
      const live = values.filter((value) => value._deleted === '0');
      if (live.length > 0) onBatch(live.map(project));
    });
  });
}

type WriteRow = BulkWriteRow<Doc>;

interface DexieInternals {
  changes$: Subject<EventBulk<RxStorageChangeEvent<Doc>, RxStorageDefaultCheckpoint>>;
  closed?: Promise<void>;
  devMode: boolean;
  primaryPath: string;
}

const EVENT_BULK_PREFIX = `morvid-${Math.random().toString(36).slice(2, 10)}-`;
let eventBulkCounter = 0;

/** Whether a stored key would be rewritten on its way into Dexie's form (key-compressed names). */
function hasPipeKey(value: unknown): boolean {
  if (value === null || typeof value !== 'object') return false;
  if (Array.isArray(value)) {
    for (const item of value) if (hasPipeKey(item)) return true;
    return false;
  }
  for (const key in value as Record<string, unknown>) {
    if (key.charCodeAt(0) === 124 /* | */ || hasPipeKey((value as Record<string, unknown>)[key])) return true;
  }
  return false;
}

/** Whether every indexed boolean is a top-level field whose name is stored as it stands. */
function simpleBooleans(fields: readonly string[]): boolean {
  return fields.every((field) => !field.includes('.') && field.charCodeAt(0) !== 124);
}

/** Whether a stored key was rewritten from a key-compressed name (see hasPipeKey), at any depth. */
function hasSubstituteKey(value: unknown): boolean {
  if (value === null || typeof value !== 'object') return false;
  if (Array.isArray(value)) {
    for (const item of value) if (hasSubstituteKey(item)) return true;
    return false;
  }
  for (const key in value as Record<string, unknown>) {
    if ((key.charCodeAt(0) === 95 && key.charCodeAt(1) === 95) /* __ */ || hasSubstituteKey((value as Record<string, unknown>)[key])) return true;
  }
  return false;
}

/**
 * The document as the storage returns it from what IndexedDB gave (booleans of indexed fields back
 * from "1"/"0"), the same value as fromDexieToStorage gives: the engine's answer is a fresh copy
 * that nothing else holds, so it is changed in place where no key needs rewriting (the library's
 * conversion rebuilds every document, which a read of the whole collection pays 200,000 times).
 */
function fromDexieForm(booleanIndexes: readonly string[], plainBooleans: boolean, value: Record<string, unknown>): Doc {
  if (!plainBooleans || hasSubstituteKey(value)) return fromDexieToStorage(booleanIndexes as string[], value) as Doc;
  for (const field of booleanIndexes) value[field] = value[field] === '1';
  return value as Doc;
}

/**
 * The document as the Dexie storage stores it (booleans of indexed fields as "1"/"0"), the same
 * value as fromStorageToDexie gives: a shallow copy where no key needs rewriting, since IndexedDB
 * copies the value itself; the library's deep conversion otherwise.
 */
function toDexieForm(booleanIndexes: readonly string[], plainBooleans: boolean, doc: Doc): Record<string, unknown> {
  if (!plainBooleans || hasPipeKey(doc)) return fromStorageToDexie(booleanIndexes as string[], doc) as Record<string, unknown>;
  const out: Record<string, unknown> = { ...doc };
  for (const field of booleanIndexes) out[field] = doc[field] ? '1' : '0';
  return out;
}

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
async function bulkWriteFew(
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

const NO_SPARSE = new Set<string>();

/** Where a store's newest write stands: the last key of its [_meta.lwt+id] index. */
interface Checkpoint {
  lwt: number;
  id: string;
}

const KEPT_COUNT_PREFIX = 'morvid-live-count:';

function sameCheckpoint(a: Checkpoint | null, b: Checkpoint | null): boolean {
  return a === null || b === null ? a === b : a.lwt === b.lwt && a.id === b.id;
}

function later(a: Checkpoint | null, b: Checkpoint): Checkpoint {
  if (!a || b.lwt > a.lwt || (b.lwt === a.lwt && b.id > a.id)) return b;
  return a;
}

/** The page's small synchronous store for kept counts; none in workers and in Node. */
function keptCountStore(): Storage | null {
  try {
    return typeof localStorage === 'undefined' ? null : localStorage;
  } catch {
    return null;
  }
}

/**
 * The live count of one store: taken once, then moved by the change events of this page's own
 * writes. Counting a store of 200,000 entries takes the engine a second or more, during which every
 * other request of the origin waits (the open of the other collections, the first page), so the
 * count is also kept across starts: saved beside the store's newest write (the last key of its
 * [_meta.lwt+id] index) and taken back at the next open when that key is still the same, which
 * costs one key look-up. Every write removes the saved count before it starts and saves it again
 * once its changes are counted, so a write cut short by a crash leaves no saved count behind.
 *
 * A change from another page of this origin arrives later than its write (by broadcast), so a count
 * taken in between would already hold it: such a change drops the kept value and the saved one,
 * and it is counted again in the background.
 */
class LiveCount {
  private value: number | null = null;
  private checkpoint: Checkpoint | null = null;
  private changedWhileCounting = false;
  private counting: Promise<void> | null = null;
  private readonly ownBulks = new Set<string>();
  private readonly saveKey: string;

  constructor(private readonly instance: DexieInstance) {
    // The schema version too: a migration opens the old version's store under the same collection name.
    this.saveKey = `${KEPT_COUNT_PREFIX}${instance.databaseName}:${instance.collectionName}:${instance.schema.version}`;
    const own = instance as unknown as DexieInternals;
    own.changes$.subscribe((bulk) => {
      this.ownBulks.add(bulk.id);
      if (this.counting) this.changedWhileCounting = true;
      if (this.value === null) return;
      for (const event of bulk.events) {
        const now = event.documentData && !event.documentData._deleted ? 1 : 0;
        const before = event.previousDocumentData && !(event.previousDocumentData as Doc)._deleted ? 1 : 0;
        this.value += now - before;
      }
    });
    instance.changeStream().subscribe((bulk) => {
      if (this.ownBulks.delete(bulk.id)) return;
      this.changedWhileCounting = true;
      this.value = null;
      this.checkpoint = null;
      this.unsave();
      this.prime();
    });
  }

  /** Starts taking the count (the saved one, or a count) unless that runs or the value is kept. */
  prime(): void {
    if (this.value !== null || this.counting) return;
    // A count cut short (the store closed meanwhile) leaves nothing kept: the next count asks the store.
    this.counting = this.restoreOrCount()
      .catch(() => undefined)
      .finally(() => (this.counting = null));
  }

  /** Around each write of this page: the saved count is gone while the write is under way. */
  unsave(): void {
    try {
      keptCountStore()?.removeItem(this.saveKey);
    } catch {
      // Nothing saved is nothing wrong: the next open counts.
    }
  }

  /**
   * The newest write before one of this page's own, read in that write's transaction: another than
   * this page knows of means another page wrote and its change has not arrived here yet, so the
   * kept value is not to be trusted (nor saved) until it is counted again.
   */
  seen(same: boolean): void {
    if (this.value !== null && !same) this.forget();
  }

  /** The newest write this page knows of, to be checked before its next write; undefined: nothing kept to check. */
  expectedNewest(): Checkpoint | null | undefined {
    return this.value === null ? undefined : this.checkpoint;
  }

  /** A document this page's write stored (tombstones without a change event included). */
  wrote(doc: Doc, id: string): void {
    const lwt = doc._meta?.lwt;
    if (typeof lwt === 'number') this.checkpoint = later(this.checkpoint, { lwt, id });
  }

  /** Drops the kept value; it is counted again after the write under way. */
  forget(): void {
    this.value = null;
    this.checkpoint = null;
  }

  save(): void {
    if (this.value === null) return this.prime();
    if (this.counting) return;
    try {
      keptCountStore()?.setItem(this.saveKey, JSON.stringify({ count: this.value, checkpoint: this.checkpoint }));
    } catch {
      // A full or refused store only costs the next open a count.
    }
  }

  private saved(): { count: number; checkpoint: Checkpoint | null } | null {
    try {
      const text = keptCountStore()?.getItem(this.saveKey);
      const saved = text ? (JSON.parse(text) as { count?: unknown; checkpoint?: { lwt?: unknown; id?: unknown } | null }) : null;
      if (!saved || typeof saved.count !== 'number' || saved.checkpoint === undefined) return null;
      const at = saved.checkpoint;
      if (at !== null && (typeof at.lwt !== 'number' || typeof at.id !== 'string')) return null;
      return { count: saved.count, checkpoint: at === null ? null : { lwt: at.lwt as number, id: at.id as string } };
    } catch {
      return null;
    }
  }

  private async restoreOrCount(): Promise<void> {
    const query = normalizeMangoQuery(this.instance.schema, { selector: { _deleted: { $eq: false } } } as never, true) as FilledMangoQuery<Doc>;
    const saved = this.saved();
    for (let attempt = 0; attempt < 3; attempt++) {
      this.changedWhileCounting = false;
      const { count, newest } = await countWithNewest(this.instance, query, saved === null || attempt > 0);
      if (this.changedWhileCounting) continue;
      if (count === null) {
        const at = saved?.checkpoint ?? null;
        if (saved && (newest === null ? at === null : at !== null && newest.lwt === at.lwt && newest.id === at.id)) {
          this.value = saved.count;
          this.checkpoint = newest;
          return;
        }
        continue;
      }
      this.value = count;
      this.checkpoint = newest;
      this.counting = null;
      this.save();
      return;
    }
  }

  async count(query: FilledMangoQuery<Doc>): Promise<RxStorageCountResult> {
    if (this.value !== null) return { count: this.value, mode: 'fast' };
    this.prime();
    if (this.counting) await this.counting;
    if (this.value !== null) return { count: this.value, mode: 'fast' };
    return countByIndex(this.instance, NO_SPARSE, query);
  }
}

/**
 * The store's newest write and, when asked, its live count, read in one transaction so that they
 * belong together.
 */
async function countWithNewest(
  instance: DexieInstance,
  query: FilledMangoQuery<Doc>,
  withCount: boolean,
): Promise<{ count: number | null; newest: Checkpoint | null }> {
  const state = await instance.internals;
  const plan = planClinicQuery(instance.schema, query, NO_SPARSE);
  const range = getKeyRangeByQueryPlan(state.booleanIndexes, plan, state.dexieDb._options.IDBKeyRange);
  let count: number | null = null;
  let newest: Checkpoint | null = null;
  await state.dexieDb.transaction('r', state.dexieTable, async (tx) => {
    const store = (tx as unknown as { idbtrans: IDBTransaction }).idbtrans.objectStore(DOCS_TABLE);
    const primary = (instance as unknown as DexieInternals).primaryPath;
    const cursorRequest = store.index(lwtIndex(primary)).openKeyCursor(null, 'prev');
    const key = await request(cursorRequest).then((cursor) => (cursor ? (cursor.key as [number, string]) : null));
    newest = key ? { lwt: key[0], id: key[1] } : null;
    if (withCount) count = await request(store.index(indexName(plan.index)).count(range));
  });
  return { count, newest };
}

/**
 * The documents written after `checkpoint` in last-write order, deleted ones included: one read of
 * the [_meta.lwt+primary] index from just after the checkpoint's key. (Asked as a query, the same
 * page starts at the checkpoint's write time and reads again every document written at that time
 * before it: a whole bulk write's worth, which share one time, for every page inside it.)
 */
async function changedSince(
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
async function findByIds(inner: DexieInstance, ids: string[], withDeleted: boolean): Promise<Doc[]> {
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

/**
 * The library's clean-up of tombstones (those last written before now - minimumDeletedTime), over
 * the [_meta.lwt+primary] index: a store no longer keeps the `_meta.lwt` index the library's own
 * clean-up asks for (retiredIndexes.ts). Same rows removed, in one transaction.
 */
async function cleanupTombstones(inner: DexieInstance, minimumDeletedTime: number): Promise<boolean> {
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

function indexedInstance(
  inner: DexieInstance,
  sparse: Set<string>,
  live: LiveCount | null,
  projection: ProjectionStore | null,
): DexieInstance & { scanLive: ScanLiveFn; queryMapped: QueryMappedFn; projectionBuilt: () => Promise<void>; [WRITES_OVER_STORED]: true } {
  return {
    databaseName: inner.databaseName,
    collectionName: inner.collectionName,
    schema: inner.schema,
    internals: inner.internals,
    options: inner.options,
    [WRITES_OVER_STORED]: true,
    async bulkWrite(rows, context) {
      live?.unsave();
      try {
        return await bulkWriteFew(inner, rows, context, live, projection);
      } finally {
        live?.save();
      }
    },
    findDocumentsById: (ids, withDeleted) => findByIds(inner, ids, withDeleted),
    async query(prepared: PreparedQuery<Doc>): Promise<RxStorageQueryResult<Doc>> {
      return { documents: await runQuery(inner, sparse, prepared.query) };
    },
    /** query, with each result mapped as it is read (the field decryption above works meanwhile). */
    async queryMapped(prepared: PreparedQuery<Doc>, map: (doc: Doc) => Doc): Promise<RxStorageQueryResult<Doc>> {
      return { documents: await runQuery(inner, sparse, prepared.query, map) };
    },
    count(prepared: PreparedQuery<Doc>): Promise<RxStorageCountResult> {
      return live && isWholeLiveCount(prepared.query) ? live.count(prepared.query) : countByIndex(inner, sparse, prepared.query);
    },
    getChangedDocumentsSince: (limit, checkpoint) => changedSince(inner, limit, checkpoint),
    changeStream: () => inner.changeStream(),
    async scanLive(fields: readonly string[], batchSize: number, onBatch: LiveBatchHandler, options: ScanLiveOptions = {}) {
      if (projection && !options.fromDocuments && projection.covers(fields) && (await projection.usable())) {
        // Not complete after all (a rebuild began meanwhile): from the documents.
        if (await projection.scan(fields, batchSize, onBatch)) return;
      }
      return scanLive(inner, fields, batchSize, onBatch);
    },
    /** Settles once the stored projection is complete (at once where the collection keeps none). */
    projectionBuilt: () => projection?.whenBuilt() ?? Promise.resolve(),
    getAttachmentData: (documentId, attachmentId, digest) => inner.getAttachmentData(documentId, attachmentId, digest),
    cleanup: (minimumDeletedTime) => cleanupTombstones(inner, minimumDeletedTime),
    close: () => inner.close(),
    remove: () => {
      live?.unsave();
      return inner.remove();
    },
  };
}

/**
 * The Dexie storage with the clinic's storage indexes, planner, kept live counts and stored
 * projections (projections: false leaves those out: the benchmarks' peer of the write cost).
 */
export function indexedStorage(
  settings: Parameters<typeof getRxStorageDexie>[0] = {},
  options: { projections?: boolean; dropUnusedIndexes?: boolean } = {},
): AnyStorage {
  // The IndexedDB databases that get a projection's table, by name: declared where the storage
  // declares its own tables (an existing database gains it when next opened).
  const projected = new Map<string, ProjectionSpec>();
  // The current stores' IndexedDB databases by name, with the indexes they no longer keep.
  const retiring = new Map<string, string[]>();
  const base = getRxStorageDexie({
    ...settings,
    async onCreate(dexieDb, dexieDbName) {
      const retired = retiring.get(dexieDbName);
      if (retired) {
        declareDocumentsWithout(dexieDb, retired);
        await deleteStoredIndexes((settings.indexedDB as IDBFactory | undefined) ?? indexedDB, dexieDbName, retired);
      }
      const spec = projected.get(dexieDbName);
      // Row keys are given by the projection (write order and entry count: see storedProjection.ts).
      if (spec) dexieDb.version(1).stores({ [spec.table]: '' });
      await settings.onCreate?.(dexieDb, dexieDbName);
    },
  }) as unknown as AnyStorage;
  return Object.assign({}, base, {
    async createStorageInstance(params: RxStorageInstanceCreationParams<Doc, unknown>) {
      const { schema, sparse } = withStorageIndexes(params.collectionName, params.schema, { dropUnused: options.dropUnusedIndexes });
      const spec = options.projections === false ? null : projectionOf(params.collectionName, params.schema);
      const dbName = underlyingDatabaseName(params.databaseName, params.schema.version, params.collectionName);
      if (spec) projected.set(dbName, spec);
      const retired = retiredIndexNames(params.collectionName);
      // A current store of a clinic collection (an older version's keeps what it has), or a replication's.
      if (options.dropUnusedIndexes !== false && retired.length > 0 && (schema !== params.schema || !(params.collectionName in CLINIC_SCHEMAS))) {
        retiring.set(dbName, retired);
      }
      // Nothing reads a replication's checkpoint storage through its change stream, in this page
      // or another: its writes (a row per pulled document, besides the checkpoints) are not
      // broadcast to the other pages of the origin.
      const multiInstance = params.multiInstance && params.schema.title !== META_INSTANCE_SCHEMA_TITLE;
      const inner = (await base.createStorageInstance({ ...params, schema, multiInstance } as never)) as unknown as DexieInstance;
      const live = params.collectionName in CLINIC_SCHEMAS ? new LiveCount(inner) : null;
      live?.prime();
      return indexedInstance(inner, sparse, live, spec ? await openProjection(inner, spec, live) : null);
    },
  });
}

/** The projection a collection's store keeps: only the current schema version's. */
function projectionOf(collectionName: string, schema: RxJsonSchema<Doc>): ProjectionSpec | null {
  const current = (CLINIC_SCHEMAS as Record<string, RxJsonSchema<unknown> | undefined>)[collectionName];
  const spec = STORED_PROJECTIONS[collectionName as ClinicCollectionName];
  return spec && current && current.version === schema.version ? spec : null;
}

async function openProjection(inner: DexieInstance, spec: ProjectionSpec, live: LiveCount | null): Promise<ProjectionStore | null> {
  const state = await inner.internals;
  const own = inner as unknown as DexieInternals;
  const idb = state.dexieDb.backendDB();
  // A database opened before this storage declared the table (by another storage of the page).
  if (!idb.objectStoreNames.contains(spec.table)) return null;
  return createProjectionStore(spec, {
    database: async () => (await inner.internals).dexieDb.backendDB(),
    keyRange: state.dexieDb._options.IDBKeyRange ?? IDBKeyRange,
    docsTable: DOCS_TABLE,
    lwtIndex: lwtIndex(own.primaryPath),
    primaryPath: own.primaryPath,
    fromStored: (value) => fromDexieToStorage(state.booleanIndexes, value) as Doc,
    async liveCount() {
      if (!live) return null;
      const query = normalizeMangoQuery(inner.schema, { selector: { _deleted: { $eq: false } } } as never, true) as FilledMangoQuery<Doc>;
      return (await live.count(query)).count;
    },
    closed: () => Boolean(own.closed),
  });
}

/**
 * How the storage would run a query on this collection: the index, the walk's direction, what of
 * the order the walk gives and whether the index decides the whole selector. For tests and for
 * looking into a slow screen.
 */
export function explainQuery<T>(
  collection: RxCollection<T>,
  query: MangoQuery<T>,
  options: { includingDeleted?: boolean } = {},
): ClinicQueryPlan {
  const stored = collection.storageInstance.schema as unknown as RxJsonSchema<Doc>;
  const { schema, sparse } = withStorageIndexes(collection.name, stored);
  // Collection queries get `_deleted` false added, as the database library adds it.
  const selector = options.includingDeleted ? { ...query.selector } : { ...query.selector, _deleted: { $eq: false } };
  const normalized = normalizeMangoQuery(schema, { ...query, selector } as never);
  return planClinicQuery(schema, normalized as FilledMangoQuery<Doc>, sparse);
}
