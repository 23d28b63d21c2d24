/**
 * This device's own edits, as the hub instances it was on accepted them. For every field an
 * accepted push changed, the checkpoint storage of the instance keeps the values the field held
 * before this device's edits of it (the earliest first).
 *
 * Within one hub instance the history of a document is a single line: the hub takes a push only
 * over the copy it holds. A new instance starts empty, and the first device to reach it may give it
 * a copy made before this device's edit, from a device that never saw that edit. Taken against the
 * plain base, that copy would look like the undoing of the edit. So:
 * - the base carried into a new instance's storage (bases.ts) holds, for the fields this device
 *   edited, the values they had before its first edit: a copy without the edits then reads as "not
 *   changed there", and they stay, while a copy with another edit of the same field is a conflict
 *   of both, as it is;
 * - the earlier values go with it ("carried"), and while the document's base is still the carried
 *   one, a hub copy holding one of them in such a field (an earlier edit made here, brought by a
 *   device that had not seen the later one) counts as not changed there either (conflicts/
 *   earlierValues.ts hands them to the merge).
 */

import { createRevision, getComposedPrimaryKeyOfDocumentData, now, type RxDocumentData } from 'rxdb';
import { ABSENT, hlcOfBase, valueText, type EarlierValues } from '../conflicts/earlierValues';
import type { MetaRow, MetaStorage } from './bases';

type Doc = Record<string, unknown>;
type StoredRow = RxDocumentData<MetaRow>;

/** One document's record. Values are JSON texts; an absent field is the empty text. */
export interface EditRecord {
  documentId: string;
  /** The fields this device edited on this instance, with the values they held before. */
  own: EarlierValues;
  /** What came with the carried base from earlier instances. */
  carried: EarlierValues;
  /** The clock of the carried base; the carried values apply while the base is that one. */
  carriedBaseHlc?: string;
}

/** Bookkeeping that every write changes; they are not an edit of the document's contents. */
const NOT_EDITS = new Set(['_rev', '_meta', '_attachments', '_deleted', 'hlc', 'updatedAt']);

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

/** The lists of both, each field's values in order, earliest first, without repeats. */
export function unite(a: EarlierValues, b: EarlierValues): EarlierValues {
  const result: EarlierValues = {};
  for (const field of new Set([...Object.keys(a), ...Object.keys(b)])) {
    result[field] = [...new Set([...(a[field] ?? []), ...(b[field] ?? [])])];
  }
  return result;
}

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
    if (isRecord(data)) found.set(data.documentId, { record: { ...data, own: data.own ?? {}, carried: data.carried ?? {} }, row });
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

/** Records the fields of accepted pushes: each document's pushed state and the state it went over. */
export async function recordOwnEdits(storage: MetaStorage, accepted: { id: string; pushed: Doc; over: Doc }[], token: string): Promise<void> {
  const edits = new Map<string, Record<string, string>>();
  for (const a of accepted) {
    const fields = changedFields(a.over, a.pushed);
    if (Object.keys(fields).length > 0) edits.set(a.id, fields);
  }
  if (edits.size === 0) return;
  await updateRecords(
    storage,
    [...edits.keys()],
    (id, present) => {
      const record: EditRecord = present ?? { documentId: id, own: {}, carried: {} };
      const added = Object.fromEntries(Object.entries(edits.get(id)!).map(([field, text]) => [field, [text]]));
      const own = unite(record.own, added);
      if (JSON.stringify(own) === JSON.stringify(record.own)) return undefined;
      return { ...record, own };
    },
    token,
  );
}

/**
 * Everything a record knows of earlier values, to carry on with the base: with, for each field,
 * the base's own value too (an edit made here that the hub accepted is, to a later local state, an
 * earlier value as well).
 */
export function allEarlierValues(record: EditRecord | undefined, base: Doc | undefined): EarlierValues {
  if (!record) return {};
  const values = unite(record.carried, record.own);
  if (!base) return values;
  return unite(values, Object.fromEntries(Object.keys(values).map((field) => [field, [valueText(base, field)]])));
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
export async function carryEditRecords(target: MetaStorage, carried: { id: string; values: EarlierValues; base: Doc }[], token: string): Promise<void> {
  const byId = new Map(carried.filter((c) => Object.keys(c.values).length > 0).map((c) => [c.id, c]));
  if (byId.size === 0) return;
  await updateRecords(
    target,
    [...byId.keys()],
    (id, present) => {
      const { values, base } = byId.get(id)!;
      const record: EditRecord = present ?? { documentId: id, own: {}, carried: {} };
      return { ...record, carried: unite(record.carried, values), carriedBaseHlc: hlcOfBase(base) };
    },
    token,
  );
}
