/**
 * The collection digest, computed on this device byte for byte as the hub computes it: SHA-256 over
 * the documents of an inclusive updatedAt range in (updatedAt, id) order, each as its UTF-8 id, 0x00,
 * updatedAt as an unsigned 64-bit little-endian integer, 0x00. Deleted documents count like live
 * ones, so the local read goes to the storage itself. Ids of one stamp are ordered by their UTF-8
 * bytes (code points), as the hub's index orders them; for the ASCII ids of the clinic's records
 * that is also the order of their character codes. No document moves: only the digests are
 * compared.
 */

import { sha256 } from '@noble/hashes/sha2.js';
import type { RxCollection } from 'rxdb';
import { normalizeMangoQuery, prepareQuery } from 'rxdb';
import { queryFieldsIncludingDeleted } from '../../../db';
import { toHubForm } from '../replication/hubForm';
import { lanSyncDigest } from '../replication/hubCommands';
import type { UpdatedAtRange } from '../replication/engineState';

export interface DigestEntry {
  id: string;
  updatedAt: number;
}

export interface DigestComparison {
  match: boolean;
  hubDigest: string;
  localDigest: string;
  hubCount: number;
  localCount: number;
}

export interface DigestTarget {
  collection: RxCollection;
  hubBaseUrl: string;
  clinicId: string;
}

/** Every stored document: the storage query needs a limit, IndexedDB takes at most an unsigned 32-bit one. */
const ALL_DOCUMENTS = 2 ** 32 - 1;

/** UTF-8 bytes in ascending order, which is code point order: how the hub orders ids of one stamp. */
function compareBytes(a: Uint8Array, b: Uint8Array): number {
  const n = Math.min(a.length, b.length);
  for (let i = 0; i < n; i++) if (a[i] !== b[i]) return a[i] - b[i];
  return a.length - b.length;
}

export function computeLocalDigest(entries: readonly DigestEntry[]): string {
  const encoder = new TextEncoder();
  const rows = entries
    .map((e) => ({ id: encoder.encode(e.id), updatedAt: Math.trunc(e.updatedAt) }))
    .sort((a, b) => a.updatedAt - b.updatedAt || compareBytes(a.id, b.id));
  const bytes = new Uint8Array(rows.reduce((sum, row) => sum + row.id.length + 10, 0));
  const view = new DataView(bytes.buffer);
  let at = 0;
  for (const row of rows) {
    bytes.set(row.id, at);
    at += row.id.length + 1;
    view.setBigUint64(at, BigInt.asUintN(64, BigInt(row.updatedAt)), true);
    at += 9;
  }
  return Array.from(sha256(bytes), (b) => b.toString(16).padStart(2, '0')).join('');
}

/**
 * The storage selectors of a range read. The storage's indexes lead with the deleted flag, so a range
 * of updatedAt alone would walk the whole collection (each back-fill page's check then reads the
 * whole history again): live and deleted documents are read as two bounded walks of the index.
 */
export function digestRangeSelectors(collection: RxCollection, min: number, max: number): Record<string, unknown>[] {
  const hasUpdatedAt = 'updatedAt' in (collection.schema.jsonSchema.properties as Record<string, unknown>);
  if (!hasUpdatedAt) return [{}];
  return [false, true].map((deleted) => ({ _deleted: deleted, updatedAt: { $gte: min, $lte: max } }));
}

/** What toHubForm reads to give a document's id and updatedAt: nothing else is read or decrypted. */
const hubFormFields = (collection: RxCollection): string[] => [collection.schema.primaryPath as string, 'updatedAt', 'timestamp', 'createdAt', '_meta'];

/** The (id, updatedAt) pairs of the collection's documents in the range, deleted ones included. */
export async function readLocalDigestEntries(collection: RxCollection, min: number, max: number): Promise<DigestEntry[]> {
  const entries: DigestEntry[] = [];
  for (const selector of digestRangeSelectors(collection, min, max)) {
    const stored = await queryFieldsIncludingDeleted(collection as RxCollection<Record<string, unknown>>, { selector, limit: ALL_DOCUMENTS }, hubFormFields(collection));
    for (const doc of stored) {
      const hub = toHubForm(doc as Record<string, unknown>, collection);
      const updatedAt = Number(hub.updatedAt);
      if (updatedAt >= min && updatedAt <= max) entries.push({ id: String(hub.id), updatedAt });
    }
  }
  return entries;
}

/** This device's digest of a range against the hub's. */
export async function compareDigest(name: string, min: number, max: number, target: DigestTarget): Promise<DigestComparison> {
  const range: UpdatedAtRange = { minUpdatedAt: min, maxUpdatedAt: max };
  const hub = await lanSyncDigest({ hubBaseUrl: target.hubBaseUrl, clinicId: target.clinicId, collection: name, ...range });
  const entries = await readLocalDigestEntries(target.collection, min, max);
  const localDigest = computeLocalDigest(entries);
  return { match: localDigest === hub.digest, hubDigest: hub.digest, localDigest, hubCount: hub.count, localCount: entries.length };
}

/** The number of documents the collection stores, deleted ones included (read at storage level). */
export async function countStoredDocuments(collection: RxCollection): Promise<number> {
  const schema = collection.schema.jsonSchema;
  const prepared = prepareQuery(schema, normalizeMangoQuery(schema, { selector: {} }));
  return (await collection.storageInstance.count(prepared)).count;
}
