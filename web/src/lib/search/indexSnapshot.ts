/**
 * The serialised patient index: the full-text library's own index (term tree, postings, document
 * ids and field lengths) written as plain arrays in their in-memory order, and read back into the
 * same structures without re-inserting a term or parsing a number key.
 *
 * The library's own format keeps every postings list as an object keyed by document number and
 * rebuilds its term tree one insertion at a time: at 200,000 patients that took about five seconds
 * to load. Here the tree is written node by node and postings as [document, frequency, …] runs, so
 * a load is one JSON parse and a walk that creates the maps directly. Texts in the library's format
 * (written by earlier builds) still load, through the library.
 */

import MiniSearch, { type Options } from 'minisearch';

export const SNAPSHOT_FORMAT = 'morvid-patient-index';
export const SNAPSHOT_VERSION = 1;

type Postings = Map<number, number>;
type FieldTermData = Map<number, Postings>;
/** A node of the library's term tree: child edges by label, the term's data under the empty label. */
type TreeNode = Map<string, TreeNode | FieldTermData>;

/** The library's index fields that the snapshot reads and writes. */
export interface IndexInternals {
  _index: { _tree: TreeNode; _size: number | undefined };
  _documentCount: number;
  _nextId: number;
  _documentIds: Map<number, string>;
  _idToShortId: Map<string, number>;
  _fieldIds: Record<string, number>;
  _fieldLength: Map<number, number[]>;
  _avgFieldLength: number[];
  _storedFields: Map<number, Record<string, unknown> | undefined>;
  _dirtCount: number;
}

interface Snapshot {
  format: typeof SNAPSHOT_FORMAT;
  version: number;
  documentCount: number;
  nextId: number;
  dirtCount: number;
  fieldIds: Record<string, number>;
  averageFieldLength: number[];
  /** Per document, in the index's order: its number, its id, its field lengths (0 for a field it lacked). */
  shortIds: number[];
  ids: string[];
  fieldLength: number[][];
  /** [number, stored fields] of the documents that have stored fields. */
  stored: [number, Record<string, unknown>][];
  tree: unknown[];
}

const LEAF = '';

/**
 * A term's postings per field as [field, documents, others]: documents as differences from the one
 * before (small numbers, so short text), frequencies only where they are not 1, as [position,
 * frequency] pairs.
 */
function encodeLeaf(data: FieldTermData): unknown[] {
  const out: unknown[] = [];
  for (const [fieldId, postings] of data) {
    const docs: number[] = new Array(postings.size);
    const others: number[] = [];
    let i = 0;
    let before = 0;
    for (const [doc, freq] of postings) {
      docs[i] = doc - before;
      before = doc;
      if (freq !== 1) others.push(i, freq);
      i++;
    }
    out.push(fieldId, docs, others);
  }
  return out;
}

function encodeNode(node: TreeNode): unknown[] {
  const out: unknown[] = [];
  for (const [label, child] of node) {
    out.push(label, label === LEAF ? encodeLeaf(child as FieldTermData) : encodeNode(child as TreeNode));
  }
  return out;
}

/** The index as text for buildFromCache. */
export function serializePatientIndex(index: MiniSearch<unknown>): string {
  const ix = index as unknown as IndexInternals;
  const fieldCount = Object.keys(ix._fieldIds).length;
  const shortIds: number[] = [];
  const ids: string[] = [];
  const fieldLength: number[][] = [];
  for (const [shortId, id] of ix._documentIds) {
    shortIds.push(shortId);
    ids.push(id);
    const lengths = ix._fieldLength.get(shortId) ?? [];
    const row: number[] = new Array(fieldCount);
    for (let f = 0; f < fieldCount; f++) row[f] = lengths[f] ?? 0;
    fieldLength.push(row);
  }
  const stored: [number, Record<string, unknown>][] = [];
  for (const [shortId, fields] of ix._storedFields) if (fields) stored.push([shortId, fields]);
  const snapshot: Snapshot = {
    format: SNAPSHOT_FORMAT,
    version: SNAPSHOT_VERSION,
    documentCount: ix._documentCount,
    nextId: ix._nextId,
    dirtCount: ix._dirtCount,
    fieldIds: ix._fieldIds,
    averageFieldLength: ix._avgFieldLength,
    shortIds,
    ids,
    stored,
    fieldLength,
    tree: encodeNode(ix._index._tree),
  };
  return JSON.stringify(snapshot);
}

function malformed(): never {
  throw new Error('The saved search index is malformed');
}

function isNumberArray(value: unknown): value is number[] {
  return Array.isArray(value) && value.every((v) => typeof v === 'number');
}

function decodeLeaf(encoded: unknown): FieldTermData {
  if (!Array.isArray(encoded) || encoded.length % 3 !== 0) malformed();
  const data: FieldTermData = new Map();
  for (let i = 0; i < encoded.length; i += 3) {
    const fieldId = encoded[i];
    const docs = encoded[i + 1];
    const others = encoded[i + 2];
    if (typeof fieldId !== 'number' || !Array.isArray(docs) || !Array.isArray(others) || others.length % 2 !== 0) malformed();
    const postings: Postings = new Map();
    const at: number[] | null = others.length > 0 ? new Array(docs.length) : null;
    let doc = 0;
    for (let j = 0; j < docs.length; j++) {
      doc += docs[j] as number;
      postings.set(doc, 1);
      if (at) at[j] = doc;
    }
    if (Number.isNaN(doc)) malformed();
    for (let j = 0; j < others.length; j += 2) {
      const position = at![others[j] as number];
      if (position === undefined) malformed();
      postings.set(position, others[j + 1] as number);
    }
    data.set(fieldId, postings);
  }
  return data;
}

function decodeNode(encoded: unknown): TreeNode {
  if (!Array.isArray(encoded) || encoded.length % 2 !== 0) malformed();
  const node: TreeNode = new Map();
  for (let i = 0; i < encoded.length; i += 2) {
    const label = encoded[i];
    if (typeof label !== 'string') malformed();
    node.set(label, label === LEAF ? decodeLeaf(encoded[i + 1]) : decodeNode(encoded[i + 1]));
  }
  return node;
}

function loadSnapshot<T>(s: Partial<Snapshot>, options: Options<T>): MiniSearch<T> {
  if (s.version !== SNAPSHOT_VERSION) throw new Error('The saved search index is of another version');
  const { shortIds, ids, stored, fieldLength, fieldIds, averageFieldLength } = s;
  if (
    typeof s.documentCount !== 'number' ||
    typeof s.nextId !== 'number' ||
    typeof s.dirtCount !== 'number' ||
    !fieldIds ||
    typeof fieldIds !== 'object' ||
    !isNumberArray(averageFieldLength) ||
    !isNumberArray(shortIds) ||
    !Array.isArray(ids) ||
    !Array.isArray(stored) ||
    !Array.isArray(fieldLength) ||
    ids.length !== shortIds.length ||
    fieldLength.length !== shortIds.length
  ) {
    malformed();
  }
  const fieldCount = Object.keys(fieldIds).length;
  const index = new MiniSearch<T>(options);
  const ix = index as unknown as IndexInternals;
  // The field numbers of the text must be those the options give, or postings would land in other fields.
  for (const [field, id] of Object.entries(ix._fieldIds)) if (fieldIds[field] !== id) malformed();
  ix._documentCount = s.documentCount;
  ix._nextId = s.nextId;
  ix._dirtCount = s.dirtCount;
  ix._avgFieldLength = averageFieldLength;
  for (let i = 0; i < shortIds.length; i++) {
    const shortId = shortIds[i];
    const id = ids[i];
    const lengths = fieldLength[i];
    if (typeof id !== 'string' || !Array.isArray(lengths) || lengths.length !== fieldCount) malformed();
    ix._documentIds.set(shortId, id);
    ix._idToShortId.set(id, shortId);
    ix._fieldLength.set(shortId, lengths);
  }
  for (const entry of stored) {
    if (!Array.isArray(entry) || typeof entry[0] !== 'number') malformed();
    ix._storedFields.set(entry[0], entry[1]);
  }
  ix._index._tree = decodeNode(s.tree);
  ix._index._size = undefined;
  return index;
}

/** Loads a serialised index in either format; a malformed text throws. */
export function loadSerializedIndex<T>(json: string, options: Options<T>): MiniSearch<T> {
  const parsed = JSON.parse(json) as unknown;
  if (!parsed || typeof parsed !== 'object') malformed();
  if ((parsed as { format?: unknown }).format === SNAPSHOT_FORMAT) return loadSnapshot(parsed as Partial<Snapshot>, options);
  return MiniSearch.loadJS<T>(parsed as Parameters<typeof MiniSearch.loadJS>[0], options);
}
