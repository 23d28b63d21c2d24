/**
 * The shared access operations: live reads that never see tombstones, the bounded reads and the
 * whole-document write that do, and the soft delete and undelete that every screen uses.
 *
 * Clinic records are never removed by the screens: a delete is a save that sets _deleted, and the
 * tombstone replicates like any other change.
 */

import type { MangoQuery, MangoQuerySelector, RxCollection, RxDocument } from 'rxdb';
import { normalizeMangoQuery, prepareQuery } from 'rxdb';
import { assertWritesAllowed } from './writeBlock';

function liveQuery<T>(query: MangoQuery<T> = {}): MangoQuery<T> {
  return { ...query, selector: { ...(query.selector ?? {}), _deleted: false } as MangoQuerySelector<T> };
}

/** The query with `_deleted` false added to its selector: the ordinary way to list records. */
export function findLive<T>(collection: RxCollection<T>, query: MangoQuery<T> = {}) {
  return collection.find(liveQuery(query));
}

/** The count of the same live documents (call exec() or subscribe to $). */
export function countLive<T>(collection: RxCollection<T>, query: MangoQuery<T> = {}) {
  return collection.count(liveQuery({ selector: query.selector }));
}

/** A stored document as the storage holds it (bookkeeping fields included). */
export type StoredDocument<T> = T & { _deleted: boolean; _rev: string; _meta: { lwt: number }; _attachments: object };

/** The stored document with this key, deleted or not, read straight from the storage; null when none. */
export async function getIncludingDeleted<T>(collection: RxCollection<T>, key: string): Promise<StoredDocument<T> | null> {
  const found = await collection.storageInstance.findDocumentsById([key], true);
  return (found[0] as StoredDocument<T> | undefined) ?? null;
}

/**
 * Writes a whole document over whatever version is stored, deleted or not, in one storage write with
 * the context "undelete". The hooks do not run: no hlc is stamped and no audit row written, so a
 * caller that needs them sets hlc itself and writes its own audit entry.
 */
export async function upsertIncludingDeleted<T>(collection: RxCollection<T>, document: T): Promise<void> {
  assertWritesAllowed(collection.name);
  const primaryPath = collection.schema.primaryPath as string;
  const key = String((document as Record<string, unknown>)[primaryPath]);
  const previous = (await collection.storageInstance.findDocumentsById([key], true))[0];
  const row = {
    ...(document as Record<string, unknown>),
    _deleted: (document as { _deleted?: boolean })._deleted === true,
    _attachments: {},
    _meta: { lwt: 0 },
    _rev: '',
  };
  const result = await collection.storageInstance.bulkWrite(
    [previous ? { previous, document: row as never } : { document: row as never }],
    'undelete',
  );
  if (result.error.length > 0) {
    throw new Error(`upsertIncludingDeleted: bulkWrite failed for id=${key} in ${collection.name}`);
  }
}

/** A query run straight on the storage, deleted documents included; it must carry a limit. */
export async function queryIncludingDeleted<T>(
  collection: RxCollection<T>,
  query: MangoQuery<T> & { limit: number },
): Promise<StoredDocument<T>[]> {
  if (typeof query?.limit !== 'number') {
    throw new Error(
      `queryIncludingDeleted: an explicit limit is required (200K-scale guard) — caller: ${collection.name}`,
    );
  }
  const schema = collection.schema.jsonSchema;
  const prepared = prepareQuery(schema, normalizeMangoQuery(schema, query));
  const result = await collection.storageInstance.query(prepared);
  return result.documents as StoredDocument<T>[];
}

/** A storage that reads only some fields of the documents a query selects (fieldEncryption.ts). */
type QueryFields = (prepared: ReturnType<typeof prepareQuery>, fields: readonly string[]) => Promise<{ documents: Record<string, unknown>[] }>;
/** A storage that maps each document as it reads it (indexedStorage.ts). */
type QueryMapped = (prepared: ReturnType<typeof prepareQuery>, map: (doc: Record<string, unknown>) => Record<string, unknown>) => Promise<{ documents: Record<string, unknown>[] }>;

/**
 * queryIncludingDeleted, each document with only the given top-level fields (and those the query
 * sorts by): where the storage can, only these are decrypted and nothing else of a document is
 * kept, so a read of two fields of every record (a digest) costs neither the decryption of the
 * others nor the memory of whole documents.
 */
export async function queryFieldsIncludingDeleted<T>(
  collection: RxCollection<T>,
  query: MangoQuery<T> & { limit: number },
  fields: readonly string[],
): Promise<Partial<StoredDocument<T>>[]> {
  if (typeof query?.limit !== 'number') {
    throw new Error(`queryFieldsIncludingDeleted: an explicit limit is required (200K-scale guard) — caller: ${collection.name}`);
  }
  const schema = collection.schema.jsonSchema;
  const normalized = normalizeMangoQuery(schema, query);
  const prepared = prepareQuery(schema, normalized);
  // A storage that sorts after it has read sorts what it hands back: the sort's fields stay.
  const kept = [...new Set([...fields, ...(normalized.sort ?? []).map((part) => Object.keys(part)[0]!)])];
  const internal = collection.internalStorageInstance as unknown as { queryFields?: QueryFields; queryMapped?: QueryMapped };
  if (internal.queryFields) return (await internal.queryFields(prepared, kept)).documents as Partial<StoredDocument<T>>[];
  const pick = (doc: Record<string, unknown>) => {
    const out: Record<string, unknown> = {};
    for (const field of kept) if (doc[field] !== undefined) out[field] = doc[field];
    return out;
  };
  // A storage without encryption that maps as it reads: nothing to decrypt.
  if (internal.queryMapped) return (await internal.queryMapped(prepared, pick)).documents as Partial<StoredDocument<T>>[];
  const result = await collection.storageInstance.query(prepared);
  return (result.documents as unknown as Record<string, unknown>[]).map(pick) as Partial<StoredDocument<T>>[];
}

/** Soft delete: a save setting _deleted, updatedAt and deletedAt (both to the same time). */
export function softDeleteDocument<T>(document: RxDocument<T>): Promise<RxDocument<T>> {
  const t = Date.now();
  return document.incrementalPatch({ _deleted: true, updatedAt: t, deletedAt: t } as unknown as Partial<T>);
}

/**
 * Undelete: a save setting _deleted false and updatedAt, keeping deletedAt, which records the
 * deletion this undelete superseded; updatedAt always ends after it so the two stay ordered.
 */
export function undeleteDocument<T>(document: RxDocument<T>): Promise<RxDocument<T>> {
  const deletedAt = (document.toJSON(true) as { deletedAt?: number | null }).deletedAt;
  const t = typeof deletedAt === 'number' ? Math.max(Date.now(), deletedAt + 1) : Date.now();
  return document.incrementalPatch({ _deleted: false, updatedAt: t } as unknown as Partial<T>);
}
