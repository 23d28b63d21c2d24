/**
 * Values a field of a document held here before this device's own edits of it, on hub instances
 * that are gone (replication/ownEdits.ts keeps them). While a document's base is still the one
 * carried from such an instance, a hub copy holding one of those values in that field brought an
 * earlier state of the edit made here, from a device that had not seen the later one: the merge
 * reads that field as not changed on the hub.
 */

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

export interface CarriedValues {
  values: EarlierValues;
  /** The clock of the base they came with. */
  baseHlc?: string;
}

type Lookup = (documentId: string) => Promise<CarriedValues | undefined>;

const lookups = new Map<string, Lookup>();

/** The replication of a collection says where its carried values are (null: nowhere now). */
export function setCarriedValuesLookup(collection: string, lookup: Lookup | null): void {
  if (lookup) lookups.set(collection, lookup);
  else lookups.delete(collection);
}

/**
 * The base to merge with: the given one, with each field in which the hub's copy holds a value
 * this field had here before a later edit here set to that value. Only while the base is the
 * carried one; a lookup that fails leaves the base as it is.
 */
export async function baseWithEarlierValues(collection: string, documentId: string, base: Doc | undefined, hub: Doc): Promise<Doc | undefined> {
  const lookup = lookups.get(collection);
  if (!base || !lookup) return base;
  let carried: CarriedValues | undefined;
  try {
    carried = await lookup(documentId);
  } catch {
    return base;
  }
  if (!carried || carried.baseHlc === undefined || carried.baseHlc !== hlcOfBase(base)) return base;
  let adjusted: Doc | undefined;
  for (const [field, texts] of Object.entries(carried.values)) {
    const held = valueText(hub, field);
    if (held === valueText(base, field) || !texts.includes(held)) continue;
    adjusted ??= { ...base };
    if (held === ABSENT) delete adjusted[field];
    else adjusted[field] = hub[field];
  }
  return adjusted ?? base;
}
