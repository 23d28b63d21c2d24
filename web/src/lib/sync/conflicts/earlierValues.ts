/**
 * Values a field of a document held here before this device's own edits of it (replication/
 * ownEdits.ts keeps them). A hub copy from a new hub instance that holds one of those values in
 * that field brought an earlier state of the edit made here, from a device that had not seen the
 * later one: the merge reads that field as not changed on the hub.
 */

import { compareHlcStrict } from '../../../db';

type Doc = Record<string, unknown>;

/** Per field, JSON texts of the values it held before each edit made here, the earliest first. */
export type EarlierValues = Record<string, string[]>;

/** The text of an absent field (no JSON text is empty). */
export const ABSENT = '';

export function valueText(doc: Doc, field: string): string {
  return Object.hasOwn(doc, field) && doc[field] !== undefined ? JSON.stringify(doc[field]) : ABSENT;
}

export function hlcOfBase(doc: Doc | undefined): string | undefined {
  return typeof doc?.hlc === 'string' ? doc.hlc : undefined;
}

export interface KnownValues {
  /** Values that came with the carried base from earlier instances. */
  carried: EarlierValues;
  /** The clock of that carried base. */
  carriedBaseHlc?: string;
  /** Earlier values of the fields on the current instance (before this device's edits, earlier bases). */
  current: EarlierValues;
}

type Lookup = (documentId: string) => Promise<KnownValues | undefined>;

const lookups = new Map<string, Lookup>();

/** The replication of a collection says where its known values are (null: nowhere now). */
export function setKnownValuesLookup(collection: string, lookup: Lookup | null): void {
  if (lookup) lookups.set(collection, lookup);
  else lookups.delete(collection);
}

function olderThan(a: string | undefined, b: string | undefined): boolean {
  const order = compareHlcStrict(a, b);
  return order !== null && order < 0;
}

/** What a merge compares with: the base, and the clocks of local values older than the local state. */
export interface MergeBase {
  base: Doc | undefined;
  /**
   * Per field, the clock to weigh the local value by in a last-write-wins choice, where it is not
   * the local state's: a value this device already held in the carried base was written no later
   * than that base, whatever later edit of another field gave the local state its newer clock.
   */
  localStamps: Record<string, string>;
}

/**
 * The base to merge with: the given one, with each field in which the hub's copy holds a value
 * this field had here before a later edit here set to that value. That holds while the base is the
 * carried one, and whenever the hub's copy is older by its clock than the base: within one hub
 * instance the copies only move forward, so such a copy is a new instance's, brought by a device
 * that had not seen this device's later edits. A lookup that fails leaves the base as it is.
 */
export async function baseWithEarlierValues(collection: string, documentId: string, base: Doc | undefined, hub: Doc, local: Doc): Promise<MergeBase> {
  const lookup = lookups.get(collection);
  const plain: MergeBase = { base, localStamps: {} };
  if (!base || !lookup) return plain;
  let known: KnownValues | undefined;
  try {
    known = await lookup(documentId);
  } catch {
    return plain;
  }
  if (!known) return plain;
  const values: EarlierValues[] = [];
  const carriedBase = known.carriedBaseHlc !== undefined && known.carriedBaseHlc === hlcOfBase(base);
  if (carriedBase) values.push(known.carried);
  // A refused push records the hub's copy as the base even when it is older than the carried
  // one; a copy no newer than the carried base is still no later state than what this device
  // agreed with an earlier instance (the same clock: that very state, from another device).
  const pastCarried = known.carriedBaseHlc === undefined ? null : compareHlcStrict(hlcOfBase(hub), known.carriedBaseHlc);
  const notPastCarried = pastCarried !== null && pastCarried <= 0;
  if (olderThan(hlcOfBase(hub), hlcOfBase(base)) || (!carriedBase && notPastCarried)) values.push(known.carried, known.current);
  let adjusted: Doc | undefined;
  for (const list of values) {
    for (const [field, texts] of Object.entries(list)) {
      const held = valueText(hub, field);
      if (held === valueText(adjusted ?? base, field) || !texts.includes(held)) continue;
      adjusted ??= { ...base };
      if (held === ABSENT) delete adjusted[field];
      else adjusted[field] = hub[field];
    }
  }
  const localStamps: Record<string, string> = {};
  if (carriedBase && known.carriedBaseHlc !== undefined) {
    for (const [field, texts] of Object.entries(known.carried)) {
      if (texts.includes(valueText(local, field))) localStamps[field] = known.carriedBaseHlc;
    }
  }
  return { base: adjusted ?? base, localStamps };
}
