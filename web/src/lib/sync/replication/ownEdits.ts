/**
 * What this device knows of the earlier values of each document's fields, kept beside the bases in
 * the checkpoint storage of each hub instance:
 * - own: for every field an accepted push of this device changed, the values it held before (the
 *   first such value, however often the field was edited again on that instance);
 * - seen: for every field whose base changed (an accepted push or a pulled copy), the values of the
 *   earlier bases.
 *
 * Within one hub instance the history of a document is a single line: the hub takes a push only
 * over the copy it holds. A new instance starts empty, and the first device to reach it may give it
 * a copy made before this device's edits, or before changes this device had seen, from a device
 * that never saw them. Taken against the plain base, that copy would look like their undoing. So:
 * - the base carried into a new instance's storage (bases.ts) holds, for the fields this device
 *   edited, the values they had before its first edit: a copy without the edits then reads as "not
 *   changed there", and they stay, while a copy with another edit of the same field is a conflict
 *   of both, as it is;
 * - the earlier values go with it ("carried"), and while the document's base is still the carried
 *   one, or whenever a hub copy is older by its clock than the base, a field in which the hub copy
 *   holds one of them counts as not changed there either (conflicts/earlierValues.ts hands them to
 *   the merge).
 */

import { createRevision, getComposedPrimaryKeyOfDocumentData, now } from 'rxdb';
import { HISTORY_FIELD } from '../../../db/syncHistory';
import { ABSENT, hlcOfBase, valueText, type EarlierValues } from '../conflicts/earlierValues';
import type { MetaStorage, StoredRow } from './metaRows';

type Doc = Record<string, unknown>;

/** One document's record. Values are JSON texts; an absent field is the empty text. */
export interface EditRecord {
  documentId: string;
  /** The fields this device edited on this instance, with the values they held before. */
  own: EarlierValues;
  /** The fields whose base changed on this instance, with the values of the earlier bases. */
  seen: EarlierValues;
  /** The own values that came with the carried base from earlier instances. */
  carriedOwn: EarlierValues;
  /** The seen values that came with it. */
  carried: EarlierValues;
  /** The clock of the carried base; the carried values apply while the base is that one. */
  carriedBaseHlc?: string;
}

/** The most values kept per field of `seen` lists (the latest ones). */
const SEEN_PER_FIELD = 16;

/** Bookkeeping that every write changes; they are not an edit of the document's contents. */
const NOT_EDITS = new Set(['_rev', '_meta', '_attachments', '_deleted', 'hlc', 'updatedAt', HISTORY_FIELD]);

/** A document's row: its id with the checkpoint flag (its base is the same id without it). */
function rowId(storage: MetaStorage, documentId: string): string {
  return getComposedPrimaryKeyOfDocumentData(storage.schema as never, { itemId: documentId, isCheckpoint: '1' });
}

/** The fields whose values differ between the two states, each with its text in `before`. */
export function changedFields(before: Doc, after: Doc): Record<string, string> {
  const changed: Record<string, string> = {};
  for (const field of new Set([...Object.keys(before), ...Object.keys(after)])) {
    if (NOT_EDITS.has(field) || valueText(before, field) === valueText(after, field)) continue;
    changed[field] = valueText(before, field);
  }
  return changed;
}

/** The lists of all, each field's values in order, earliest first, without repeats. */
export function unite(...lists: EarlierValues[]): EarlierValues {
  const result: EarlierValues = {};
  for (const list of lists) {
    for (const [field, texts] of Object.entries(list)) result[field] = [...new Set([...(result[field] ?? []), ...texts])];
  }
  return result;
}

/** Keeps the latest values of each field. */
function latest(values: EarlierValues): EarlierValues {
  return Object.fromEntries(Object.entries(values).map(([field, texts]) => [field, texts.slice(-SEEN_PER_FIELD)]));
}

const emptyRecord = (documentId: string): EditRecord => ({ documentId, own: {}, seen: {}, carriedOwn: {}, carried: {} });

function isRecord(data: unknown): data is EditRecord {
  return typeof data === 'object' && data !== null && typeof (data as EditRecord).documentId === 'string';
}

/** The records of the documents asked for (documents without one are left out). */
export async function editRecordsOf(storage: MetaStorage, documentIds: string[]): Promise<Map<string, { record: EditRecord; row: StoredRow }>> {
  const found = new Map<string, { record: EditRecord; row: StoredRow }>();
  if (documentIds.length === 0) return found;
  const rows = await storage.findDocumentsById(documentIds.map((id) => rowId(storage, id)), false);
  for (const row of rows) {
    const data = row.docData;
    if (isRecord(data)) {
      const record: EditRecord = { ...data, own: data.own ?? {}, seen: data.seen ?? {}, carriedOwn: data.carriedOwn ?? {}, carried: data.carried ?? {} };
      found.set(data.documentId, { record, row });
    }
  }
  return found;
}

/**
 * Writes the records `change` makes of the present ones (undefined: leave as it is). Retries a
 * row another write changed meanwhile.
 */
async function updateRecords(
  storage: MetaStorage,
  documentIds: string[],
  change: (id: string, present: EditRecord | undefined) => EditRecord | undefined,
  token: string,
): Promise<void> {
  let pending = documentIds;
  for (let attempt = 0; attempt < 3 && pending.length > 0; attempt++) {
    const present = await editRecordsOf(storage, pending);
    const writes = [];
    for (const id of pending) {
      const held = present.get(id);
      const next = change(id, held?.record);
      if (!next) continue;
      const document: StoredRow = {
        id: rowId(storage, id),
        isCheckpoint: '1',
        itemId: id,
        // In the row's document part, which the storage encrypts like the bases (the values are
        // the document's own, medical fields among them).
        docData: next as unknown as Doc,
        _deleted: false,
        _attachments: {},
        _meta: { lwt: now() },
        _rev: createRevision(token, held?.row as never),
      };
      writes.push({ previous: held?.row, document });
    }
    if (writes.length === 0) return;
    const result = await storage.bulkWrite(writes, 'morvid-own-edits');
    pending = result.error.filter((e) => e.status === 409).map((e) => String((e.writeRow.document as StoredRow).itemId));
  }
}

function asLists(fields: Record<string, string>): EarlierValues {
  return Object.fromEntries(Object.entries(fields).map(([field, text]) => [field, [text]]));
}

/**
 * Records the changes of bases: `changes` holds each document's new base and the one before it;
 * `own` tells that they are this device's accepted pushes. A field's first own value stays.
 */
async function recordChanges(storage: MetaStorage, changes: { id: string; after: Doc; before: Doc }[], own: boolean, token: string): Promise<void> {
  const edits = new Map<string, EarlierValues>();
  for (const c of changes) {
    const fields = changedFields(c.before, c.after);
    if (Object.keys(fields).length > 0) edits.set(c.id, unite(edits.get(c.id) ?? {}, asLists(fields)));
  }
  if (edits.size === 0) return;
  await updateRecords(
    storage,
    [...edits.keys()],
    (id, present) => {
      const record = present ?? emptyRecord(id);
      const added = edits.get(id)!;
      const next: EditRecord = { ...record, seen: latest(unite(record.seen, added)), own: own ? unite(record.own, added) : record.own };
      return JSON.stringify(next) === JSON.stringify(record) ? undefined : next;
    },
    token,
  );
}

/** Records the fields of accepted pushes: each document's pushed state and the state it went over. */
export async function recordOwnEdits(storage: MetaStorage, accepted: { id: string; pushed: Doc; over: Doc }[], token: string): Promise<void> {
  await recordChanges(storage, accepted.map((a) => ({ id: a.id, after: a.pushed, before: a.over })), true, token);
}

/** Records the earlier values of pulled copies that replace a base. */
export async function recordPulledChanges(storage: MetaStorage, pulled: { id: string; copy: Doc; base: Doc }[], token: string): Promise<void> {
  await recordChanges(storage, pulled.map((p) => ({ id: p.id, after: p.copy, before: p.base })), false, token);
}

/** The own values a record knows, to set a carried base's fields back with. */
export function allOwnValues(record: EditRecord | undefined): EarlierValues {
  return record ? unite(record.carriedOwn, record.own) : {};
}

/**
 * Everything a record knows of earlier values, to carry on with the base: with, for each field,
 * the base's own value too (an edit made here that the hub accepted is, to a later local state, an
 * earlier value as well).
 */
export function allEarlierValues(record: EditRecord | undefined, base: Doc | undefined): EarlierValues {
  if (!record) return {};
  const values = unite(record.carriedOwn, record.carried, record.own, record.seen);
  if (!base) return values;
  return latest(unite(values, Object.fromEntries(Object.keys(values).map((field) => [field, [valueText(base, field)]]))));
}

/** The base with each listed field set back to its earliest value. */
export function withEarliestValues(base: Doc, values: EarlierValues): Doc {
  const result: Doc = { ...base };
  for (const [field, texts] of Object.entries(values)) {
    const earliest = texts[0];
    if (earliest === undefined) continue;
    if (earliest === ABSENT) delete result[field];
    else result[field] = JSON.parse(earliest) as unknown;
  }
  return result;
}

/** Records in `target` what the carried bases bring: the earlier values, and the base they go with. */
export async function carryEditRecords(
  target: MetaStorage,
  carried: { id: string; own: EarlierValues; values: EarlierValues; base: Doc }[],
  token: string,
): Promise<void> {
  const byId = new Map(carried.filter((c) => Object.keys(c.values).length > 0).map((c) => [c.id, c]));
  if (byId.size === 0) return;
  await updateRecords(
    target,
    [...byId.keys()],
    (id, present) => {
      const { own, values, base } = byId.get(id)!;
      const record = present ?? emptyRecord(id);
      return { ...record, carriedOwn: unite(record.carriedOwn, own), carried: latest(unite(record.carried, values)), carriedBaseHlc: hlcOfBase(base) };
    },
    token,
  );
}
