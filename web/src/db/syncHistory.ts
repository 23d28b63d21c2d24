/**
 * The causal history a replicated document carries in its "syncHistory" member: which writes of
 * which device the state holds, and which write last set each field. Within one hub instance the
 * hub orders the writes of a document (it takes a push only over the copy it holds); a new instance
 * starts empty and takes the first copy it is given, so copies then meet whose order neither the
 * clocks nor the bases kept here can tell: a state made over another one, an earlier state, or an
 * edit made concurrently on another device. The history tells them apart: a copy holding every
 * write of the other is its later state; otherwise the two are concurrent, and field by field the
 * side whose last write of the field the other holds is the older one.
 *
 * - at: the hlc of the state the history is of. A write that does not keep it (a device of an
 *   earlier build, which carries the member along unchanged, or a write without hooks) leaves
 *   another hlc, and the history counts as absent: merges then go by the bases as before.
 * - since: the hlc of the state tracking started from (the creation, or a state without a valid
 *   history). Only copies with one origin are compared; a field without a write holds that state's
 *   value.
 * - seen: per device, the newest of its writes the state holds (a device's writes of one document
 *   only move forward, so the newest names all of them).
 * - fields: per field, the write that last set it.
 * A write is named by a dot: an hlc stamp of the device that made it.
 *
 * Only stamps and field names: no value of the document is in it.
 */

import { compareHlcStrict, parseHlc } from './hlc';

export const HISTORY_FIELD = 'syncHistory';

export interface SyncHistory {
  at: string;
  since: string;
  seen: Record<string, string>;
  fields: Record<string, string>;
}

type Doc = Record<string, unknown>;

/** Members that are no field of the record: stamps, versions and storage bookkeeping. */
export const UNTRACKED_FIELDS: ReadonlySet<string> = new Set(['id', 'hlc', 'updatedAt', '_rev', '_meta', '_attachments', HISTORY_FIELD]);

function isStampMap(value: unknown): value is Record<string, string> {
  return typeof value === 'object' && value !== null && !Array.isArray(value) && Object.values(value).every((v) => typeof v === 'string');
}

/** The document's history when it is one of this very state, else undefined. */
export function historyOf(doc: Doc | undefined): SyncHistory | undefined {
  const h = doc?.[HISTORY_FIELD] as Partial<SyncHistory> | undefined;
  if (typeof h !== 'object' || h === null) return undefined;
  if (typeof h.at !== 'string' || h.at !== doc?.hlc || typeof h.since !== 'string') return undefined;
  if (!isStampMap(h.seen) || !isStampMap(h.fields)) return undefined;
  return h as SyncHistory;
}

function nodeOf(dot: string): string | undefined {
  return parseHlc(dot)?.node;
}

/** True when the write named by `dot` is in the state's history (the origin is in every one). */
export function holdsWrite(h: SyncHistory, dot: string | undefined): boolean {
  if (dot === undefined || dot === h.since) return true;
  const node = nodeOf(dot);
  const newest = node === undefined ? undefined : h.seen[node];
  const order = compareHlcStrict(newest, dot);
  return order !== null && order >= 0;
}

function holdsAll(a: SyncHistory, b: SyncHistory): boolean {
  return Object.values(b.seen).every((dot) => holdsWrite(a, dot));
}

/**
 * How state `a` stands to state `b`: 'same' (the same writes), 'before' (b holds every write of a
 * and more), 'after', or 'concurrent'; null when either has no valid history or they started from
 * different origins.
 */
export type HistoryOrder = 'same' | 'before' | 'after' | 'concurrent';

export function historyOrder(a: Doc, b: Doc): HistoryOrder | null {
  const ha = historyOf(a);
  const hb = historyOf(b);
  if (!ha || !hb || ha.since !== hb.since) return null;
  const bHoldsA = holdsAll(hb, ha);
  const aHoldsB = holdsAll(ha, hb);
  if (aHoldsB && bHoldsA) return 'same';
  if (bHoldsA) return 'before';
  if (aHoldsB) return 'after';
  return 'concurrent';
}

/** The text a field's value is compared by (an absent field is the empty text). */
export function fieldText(doc: Doc, field: string): string {
  return Object.hasOwn(doc, field) && doc[field] !== undefined ? JSON.stringify(doc[field]) : '';
}

/** A dot of `node` for a new write: `stamp`, or just after the newest write of it that the histories hold. */
export function nextDot(node: string, stamp: string, histories: (SyncHistory | undefined)[]): string {
  let dot = stamp;
  for (const h of histories) {
    const newest = h?.seen[node];
    const order = compareHlcStrict(newest, dot);
    if (newest === undefined || order === null || order < 0) continue;
    const parsed = parseHlc(newest)!;
    dot = `${parsed.ts}:${parsed.counter + 1}:${node}`;
  }
  return dot;
}

/**
 * Sets the history of a local write of `data` (already stamped with its new hlc) over `previous`
 * (none: an insert). A previous state without a valid history starts a new one from that state.
 * Writes without a clock stamp are left without a history.
 */
export function recordLocalWrite(data: Doc, previous: Doc | undefined, node: string): void {
  const hlc = data.hlc;
  if (typeof hlc !== 'string' || !node) return;
  if (!previous) {
    data[HISTORY_FIELD] = { at: hlc, since: hlc, seen: {}, fields: {} } satisfies SyncHistory;
    return;
  }
  if (typeof previous.hlc !== 'string') {
    delete data[HISTORY_FIELD];
    return;
  }
  const before = historyOf(previous);
  const base: SyncHistory = before ?? { at: previous.hlc, since: previous.hlc, seen: {}, fields: {} };
  const dot = nextDot(node, hlc, [before]);
  const fields = { ...base.fields };
  for (const field of new Set([...Object.keys(previous), ...Object.keys(data)])) {
    if (UNTRACKED_FIELDS.has(field) || fieldText(previous, field) === fieldText(data, field)) continue;
    fields[field] = dot;
  }
  data[HISTORY_FIELD] = { at: hlc, since: base.since, seen: { ...base.seen, [node]: dot }, fields } satisfies SyncHistory;
}

/** The document with another hlc, its history (when valid) following it. */
export function withHlc(doc: Doc, hlc: string): Doc {
  const h = historyOf(doc);
  const result: Doc = { ...doc, hlc };
  if (h) result[HISTORY_FIELD] = { ...h, at: hlc };
  return result;
}

/**
 * The history of a merge `result` of two comparable states: it holds the writes of both and one
 * of its own (`dot`); each field names the write its value came from (of two writes of one value,
 * the later), or the merge's own where it made a value neither side had (united lists, derived
 * fields). A value chosen between concurrent writes keeps the dot of its write: the merge holds
 * the other write too, so a state made over either side's value is later than the choice.
 */
export function mergedHistory(result: Doc, local: Doc, hub: Doc, dot: string): SyncHistory | undefined {
  const hl = historyOf(local);
  const hh = historyOf(hub);
  const node = nodeOf(dot);
  if (!hl || !hh || hl.since !== hh.since || node === undefined || typeof result.hlc !== 'string') return undefined;
  const seen: Record<string, string> = { ...hl.seen };
  for (const [n, d] of Object.entries(hh.seen)) {
    const order = compareHlcStrict(seen[n], d);
    if (seen[n] === undefined || (order !== null && order < 0)) seen[n] = d;
  }
  seen[node] = dot;
  const fields: Record<string, string> = {};
  for (const field of new Set([...Object.keys(local), ...Object.keys(hub), ...Object.keys(result), ...Object.keys(hl.fields), ...Object.keys(hh.fields)])) {
    if (UNTRACKED_FIELDS.has(field)) continue;
    const text = fieldText(result, field);
    let from: string | undefined;
    if (text === fieldText(hub, field)) from = text === fieldText(local, field) && holdsWrite(hl, hh.fields[field]) ? hl.fields[field] : hh.fields[field];
    else if (text === fieldText(local, field)) from = hl.fields[field];
    else from = dot;
    if (from !== undefined) fields[field] = from;
  }
  return { at: result.hlc, since: hl.since, seen, fields };
}
