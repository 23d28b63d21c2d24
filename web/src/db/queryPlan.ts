/**
 * Query planning for the clinic database's IndexedDB storage: which index serves a query, over
 * which key range, in which direction, and how much of the requested order the index walk already
 * gives. The database library's own planner walks indexes forwards only, so every descending list
 * ("newest first") read and sorted the whole collection; here a descending order walks the index
 * backwards and stops after the requested page.
 *
 * Choice of index, per candidate (the key ranges themselves come from the library's planner):
 * - each leading index field fixed by an equality adds 10, except the two that almost every document
 *   shares (`_deleted` false, `clinicId`), which add nothing but let the walk go on;
 * - the first field after them bounded by a range adds 12 (both ends) or 6 (one end), and ends the
 *   count: later fields cannot narrow the walk;
 * - a `$in` of a few values on the first field after them adds 10 more: it is walked as one small
 *   range per value;
 * - walking in the requested order adds 6 when the query has a limit (the walk stops early) and 2
 *   more when the whole order comes from the index (nothing to sort afterwards).
 * Ties keep the first candidate in schema order.
 */

import { getQueryPlan, getSchemaByObjectPath } from 'rxdb';
import type { FilledMangoQuery, RxDocumentData, RxJsonSchema, RxQueryPlan } from 'rxdb';

type Doc = RxDocumentData<Record<string, unknown>>;

/** Fields nearly every document of a clinic shares: an equality on them narrows nothing. */
const SHARED_FIELDS = new Set(['clinicId']);

export interface ClinicQueryPlan extends RxQueryPlan {
  /** "prev" walks the index backwards. */
  direction: 'next' | 'prev';
  /**
   * The leading sort fields the walk already orders by (ties within them arrive in index order);
   * empty when the order comes from sorting alone.
   */
  orderedBy: string[];
  /** The walk's order is the whole requested order: no sort afterwards. */
  sortServed: boolean;
  score: number;
  /**
   * A `$in` on the first index field after the fixed ones: walked as one key range per value (in
   * the walk's order) instead of the one range from the smallest value to the largest.
   */
  inValues?: { position: number; values: (string | number)[] };
}

/** More values than this in one `$in` are walked as one range. */
const MAX_IN_RANGES = 1000;

function inValuesOf(index: readonly string[], query: FilledMangoQuery<Doc>): ClinicQueryPlan['inValues'] {
  const selector = query.selector as Record<string, Record<string, unknown> | undefined>;
  for (let position = 0; position < index.length; position++) {
    const matcher = selector[index[position]];
    if (matcher && Object.keys(matcher).length === 1 && '$eq' in matcher) continue;
    if (!matcher || Object.keys(matcher).length !== 1 || !Array.isArray(matcher.$in)) return undefined;
    const values = matcher.$in as unknown[];
    if (values.length === 0 || values.length > MAX_IN_RANGES) return undefined;
    const kind = typeof values[0];
    if ((kind !== 'string' && kind !== 'number') || values.some((v) => typeof v !== kind)) return undefined;
    const sorted = [...new Set(values as (string | number)[])].sort((a, b) => (a < b ? -1 : a > b ? 1 : 0));
    return { position, values: sorted };
  }
  return undefined;
}

function indexKey(index: readonly string[]): string {
  return index.join(',');
}

function equalityFields(schema: RxJsonSchema<Doc>, query: FilledMangoQuery<Doc>): Set<string> {
  const fields = new Set<string>();
  for (const [field, matcher] of Object.entries(query.selector ?? {})) {
    if (!matcher || typeof matcher !== 'object' || !Object.prototype.hasOwnProperty.call(matcher, '$eq')) continue;
    const part = getSchemaByObjectPath(schema, field) as { type?: unknown } | undefined;
    const value = (matcher as { $eq: unknown }).$eq;
    if (part && ['string', 'number', 'boolean'].includes(typeof value)) fields.add(field);
  }
  return fields;
}

function selectivity(index: readonly string[], query: FilledMangoQuery<Doc>, plan: RxQueryPlan): number {
  let score = 0;
  for (let i = 0; i < index.length; i++) {
    const field = index[i];
    const matcher = (query.selector as Record<string, Record<string, unknown> | undefined>)[field];
    const start = plan.startKeys[i];
    const end = plan.endKeys[i];
    if (matcher && Object.prototype.hasOwnProperty.call(matcher, '$eq')) {
      const value = matcher.$eq;
      if (field === '_deleted') score += value === true ? 10 : 0;
      else if (!SHARED_FIELDS.has(field)) score += 10;
      continue;
    }
    const bounded = (v: unknown) => v !== undefined && typeof v !== 'object' && v !== Number.MIN_SAFE_INTEGER && v !== String.fromCharCode(65535);
    const lower = bounded(start);
    const upper = bounded(end);
    if (lower && upper) score += 12;
    else if (lower || upper) score += 6;
    break;
  }
  return score;
}

/** How the walk of `index` in one direction orders the query's result. */
function ordering(index: readonly string[], query: FilledMangoQuery<Doc>, equal: Set<string>) {
  const walk = index.filter((f) => !equal.has(f));
  const sort = query.sort.map((part) => Object.entries(part)[0] as [string, 'asc' | 'desc']).filter(([f]) => !equal.has(f));
  if (sort.length === 0) return { direction: 'next' as const, orderedBy: [], sortServed: true };
  const direction = sort[0][1] === 'desc' ? ('prev' as const) : ('next' as const);
  let served = 0;
  while (served < sort.length && served < walk.length && walk[served] === sort[served][0] && sort[served][1] === sort[0][1]) {
    served++;
  }
  return {
    direction,
    orderedBy: sort.slice(0, served).map(([f]) => f),
    sortServed: served === sort.length,
  };
}

const BOUNDING = ['$eq', '$gt', '$gte', '$lt', '$lte'];

/** The selector bounds `field` by a value, so a document without the field cannot match. */
function bounds(query: FilledMangoQuery<Doc>, field: string): boolean {
  const matcher = (query.selector as Record<string, Record<string, unknown> | undefined>)[field];
  if (!matcher || typeof matcher !== 'object') return false;
  return BOUNDING.some((op) => matcher[op] !== undefined && matcher[op] !== null);
}

/**
 * The best plan among the schema's indexes for this (normalised) query. An index over a field in
 * `sparse` (which documents may lack, and so be missing from the index) is a candidate only where
 * the selector bounds that field.
 */
export function planClinicQuery(schema: RxJsonSchema<Doc>, query: FilledMangoQuery<Doc>, sparse: ReadonlySet<string> = new Set()): ClinicQueryPlan {
  const indexes = (query.index ? [query.index] : (schema.indexes ?? [])) as (string | readonly string[])[];
  const equal = equalityFields(schema, query);
  const hasLimit = typeof query.limit === 'number';
  let best: ClinicQueryPlan | null = null;
  const seen = new Set<string>();
  for (const raw of indexes) {
    const index = typeof raw === 'string' ? [raw] : [...raw];
    if (seen.has(indexKey(index))) continue;
    seen.add(indexKey(index));
    if (index.some((field) => sparse.has(field) && !bounds(query, field))) continue;
    const plan = getQueryPlan(schema, { ...query, index });
    const order = ordering(index, query, equal);
    const inValues = inValuesOf(index, query);
    let score = selectivity(index, query, plan) + (inValues ? 10 : 0);
    if (order.orderedBy.length > 0 && hasLimit) score += 6;
    if (order.sortServed && order.orderedBy.length > 0) score += 2;
    if (!best || score > best.score) best = { ...plan, ...order, score, ...(inValues ? { inValues } : {}) };
  }
  if (!best) throw new Error(`no index to plan a query of ${schema.title ?? 'a collection'}`);
  return best;
}
