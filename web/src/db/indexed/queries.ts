/**
 * Queries and counts over the plan of queryPlan.ts: one index walk in either direction that stops
 * once the requested page is complete, a page that skips entries starting where a key cursor
 * moved past them, and an index count where the index decides the whole selector.
 */

import { getProperty, getQueryMatcher, getSortComparator } from 'rxdb';
import type { FilledMangoQuery, RxJsonSchema, RxStorageCountResult } from 'rxdb';
import { dexieReplaceIfStartsWithPipe, getKeyRangeByQueryPlan } from 'rxdb/plugins/storage-dexie';
import { planClinicQuery, type ClinicQueryPlan } from '../queryPlan';
import { DOCS_TABLE, fromDexieForm, indexName, request, simpleBooleans, type DexieInstance, type DexieState, type Doc } from './dexieForm';

function sameGroup(a: Doc, b: Doc, fields: readonly string[]): boolean {
  for (const f of fields) if (a[f] !== b[f]) return false;
  return true;
}

type IndexWithRecords = IDBIndex & {
  getAllRecords?: (options: { query: IDBKeyRange; count?: number; direction: IDBCursorDirection }) => IDBRequest<{ key: IDBValidKey; value: unknown }[]>;
};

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

export async function runQuery(instance: DexieInstance, sparse: Set<string>, query: FilledMangoQuery<Doc>, map?: (doc: Doc) => Doc): Promise<Doc[]> {
  const state = await instance.internals;
  const plan = planClinicQuery(instance.schema, query, sparse);
  const skip = query.skip ?? 0;
  const need = typeof query.limit === 'number' ? skip + query.limit : Infinity;
  let { rows, skipped } = await walk(state, instance.schema, query, plan, need, skip, map);
  if (!plan.sortServed) rows = rows.sort(getSortComparator(instance.schema, query as never) as (a: Doc, b: Doc) => number);
  return rows.slice(skip - skipped, need - skipped);
}

export async function countByIndex(instance: DexieInstance, sparse: Set<string>, query: FilledMangoQuery<Doc>): Promise<RxStorageCountResult> {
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
