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
