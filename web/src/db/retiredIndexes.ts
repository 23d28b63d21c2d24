/**
 * Indexes the IndexedDB storage no longer keeps in the big collections' current stores, although
 * the collection schemas list them or the database library adds them to every store. Each index
 * entry costs both engines about as much as a tenth of the document's own write (measured by
 * bench/write-floor-bench.mjs), and none of these is walked by any query of the program:
 * - `clinicId` leading an index: every document of a clinic's database carries the same clinic id,
 *   so the index orders like the one without it, and no query of these collections selects by it;
 * - [_deleted, id] where the planner does not know it (the library adds it to every store; only a
 *   schema that lists `_deleted` makes it a candidate, as patients' does);
 * - `_meta.lwt` alone (the library's clean-up of tombstones, which reads the same range of
 *   [_meta.lwt, id] as well: the index engine's prefix of a compound key);
 * - indexes whose every query is served by another, more selective one.
 * A query that gives no order is ordered by the collection schema's first index (the database
 * library's rule): where that index is retired (patients, appointments, audit rows), such a query
 * walks and sorts all it selects (the search's patients born in a year, with a limit, is the one:
 * a year's patients are few). The schema indexes storageIndexes.ts drops are retired here too.
 * The collection schemas, their versions and hashes, and what the hub compares stay as they are:
 * which indexes a store keeps is the storage's choice. A store written before keeps its retired
 * indexes until it is next opened; they are then deleted (the database's version is raised by one,
 * as the database library itself does when it adds an index to an existing store).
 *
 * The queries of these collections and the index each one walks (storage: storageIndexes.ts):
 * - patients: the list, newest `createdAt` first, and the five newest (dashboard, start-up check):
 *   [_deleted, createdAt, id]; the live count: kept by the storage, else counted over a kept index;
 *   by `id` (`$in` of names, export pages after an id): [_deleted, id]; a year of birth with a
 *   limit (no order given): [_deleted, createdAt, id], what it selects sorted;
 *   deleted in the last 30 days, newest `updatedAt` first, and the sync's digest ranges:
 *   [_deleted, updatedAt, id]; the duplicate keys (`dedupKeyHash` `$in`, the back-fill's empty
 *   ones): [_deleted, dedupKeyHash, id]; an import session's rows: [_deleted, importSessionId, id].
 * - visits: one patient's visits (newest first, the export's pages of patients, restore's removal of
 *   a removed patient's visits): [_deleted, patientId, visitDate, id]; today's visits counted:
 *   [_deleted, visitDate, id]; the 100 newest: [_deleted, createdAt, id]; the next follow-ups:
 *   [_deleted, followUpDate, id]; the sync's digest ranges: [_deleted, updatedAt, id].
 * - appointments: a time window, with a doctor or not (calendar, day list, dashboard, reminders,
 *   walk-ins of a day, the booking's conflict check): [_deleted, startTime, id] or [_deleted,
 *   doctorId, startTime, id]; booked ones in a window: [_deleted, status, startTime, id]; one
 *   patient's: [_deleted, patientId, startTime, id]; the digest: [_deleted, updatedAt, id].
 * - auditLogs, auditLogsArchive: retention's pages by `timestamp`: [_deleted, timestamp, id]; one
 *   record's rows since a time: [_deleted, entityType, entityId, id]; counts: the kept live count.
 * Every collection: the replication's and the kept count's reads by last write: [_meta.lwt, id].
 */

import type { ClinicCollectionName } from './collections';
import { STORAGE_DROPPED_INDEXES } from './storageIndexes';

/** Per collection, the indexes (as field lists) its current store does not keep. */
export const RETIRED_INDEXES: Partial<Record<ClinicCollectionName, readonly (readonly string[])[]>> = {
  // [_deleted, clinicId, id] too (storageIndexes.ts).
  patients: [['_meta.lwt']],
  visits: [['_deleted', 'clinicId', 'id'], ['_deleted', 'clinicId', 'patientId', 'id'], ['_deleted', 'id'], ['_meta.lwt']],
  appointments: [
    ['_deleted', 'clinicId', 'id'],
    ['_deleted', 'clinicId', 'doctorId', 'startTime', 'id'],
    // Queries that fix the status also bound the start time: [_deleted, status, startTime, id].
    ['_deleted', 'status', 'id'],
    // Nothing orders appointments by when they were entered.
    ['_deleted', 'createdAt', 'id'],
    ['_deleted', 'clinicId', 'isWalkIn', 'id'],
    ['_deleted', 'id'],
    ['_meta.lwt'],
  ],
  auditLogs: [['_deleted', 'clinicId', 'id'], ['_deleted', 'userId', 'id'], ['_deleted', 'id'], ['_meta.lwt']],
  auditLogsArchive: [['_deleted', 'clinicId', 'id'], ['_deleted', 'userId', 'id'], ['_deleted', 'id'], ['_meta.lwt']],
};

/** The index's name in the store, as the Dexie storage names it. */
export function storedIndexName(fields: readonly string[]): string {
  return fields.length === 1 ? fields[0] : `[${fields.join('+')}]`;
}

function sameFields(a: readonly string[], b: readonly string[]): boolean {
  return a.length === b.length && a.every((f, i) => f === b[i]);
}

/** The collection's retired indexes: those above and the schema indexes storageIndexes.ts drops. */
export function retiredIndexesOf(collectionName: string): (readonly string[])[] {
  const out: (readonly string[])[] = [];
  for (const fields of [...(RETIRED_INDEXES[collectionName as ClinicCollectionName] ?? []), ...(STORAGE_DROPPED_INDEXES[collectionName as ClinicCollectionName] ?? [])]) {
    if (!out.some((have) => sameFields(have, fields))) out.push(fields);
  }
  return out;
}

/** `indexes` without the collection's retired ones. */
export function withoutRetired<T extends string | readonly string[]>(collectionName: string, indexes: readonly T[]): T[] {
  const retired = retiredIndexesOf(collectionName);
  return indexes.filter((index) => !retired.some((r) => sameFields(r, typeof index === 'string' ? [index] : (index as readonly string[]))));
}

/** Collection names of the storages that hold replication checkpoints and bases begin with this. */
export const REPLICATION_META_PREFIX = 'rx-replication-meta-';

/**
 * What a replication's storage (a row per pulled document) does not keep: `_meta.lwt` alone. Its
 * reads are by key, by [_meta.lwt, id] (the newest row, the copy of its rows after a last write) and
 * whole; the tombstone clean-up reads [_meta.lwt, id] too.
 */
const REPLICATION_META_RETIRED: readonly (readonly string[])[] = [['_meta.lwt']];

/** The stored names of the collection's retired indexes. */
export function retiredIndexNames(collectionName: string): string[] {
  if (collectionName.startsWith(REPLICATION_META_PREFIX)) return REPLICATION_META_RETIRED.map(storedIndexName);
  return retiredIndexesOf(collectionName).map(storedIndexName);
}

const DOCS_TABLE = 'docs';

/**
 * Declares the documents' table of `dexieDb` without the indexes in `names` (those the database
 * library adds to every store whatever the schema lists): the library declares its tables after the
 * storage's creation hook, so its declaration is rewritten as it is made.
 */
/** What of a Dexie database the rewrite needs (the database library bundles its own Dexie). */
interface Declaring {
  version(versionNumber: number): { stores(schema: Record<string, string | null>): unknown };
}

export function declareDocumentsWithout(dexieDb: Declaring, names: readonly string[]): void {
  if (names.length === 0) return;
  const drop = new Set(names);
  const version = dexieDb.version.bind(dexieDb);
  dexieDb.version = ((versionNumber: number) => {
    const declared = version(versionNumber);
    const stores = declared.stores.bind(declared);
    declared.stores = (schema: Record<string, string | null>) => {
      const docs = schema[DOCS_TABLE];
      if (typeof docs !== 'string') return stores(schema);
      const parts = docs.split(',').map((part) => part.trim());
      // The first part is the primary key, never dropped.
      const kept = [parts[0], ...parts.slice(1).filter((part) => !drop.has(part))];
      return stores({ ...schema, [DOCS_TABLE]: kept.join(', ') });
    };
    return declared;
  }) as typeof dexieDb.version;
}

function opened(request: IDBOpenDBRequest, onUpgrade?: (event: IDBVersionChangeEvent) => void): Promise<IDBDatabase | null> {
  return new Promise((resolve, reject) => {
    request.onupgradeneeded = (event) => onUpgrade?.(event);
    request.onsuccess = () => resolve(request.result);
    // A creation cut short below (no such database) ends here.
    request.onerror = (event) => {
      if (request.error?.name === 'AbortError') {
        event.preventDefault();
        resolve(null);
      } else reject(request.error);
    };
  });
}

/**
 * Deletes the indexes in `names` from the documents' table of the IndexedDB database `dbName` when it
 * exists and has any of them, before the storage opens it. Creates nothing: a database that does not
 * exist yet is left to the storage. Which indexes are deleted is fixed (the retired ones): an index
 * of any other name is never touched.
 */
export async function deleteStoredIndexes(factory: IDBFactory, dbName: string, names: readonly string[]): Promise<string[]> {
  if (names.length === 0) return [];
  const probe = factory.open(dbName);
  const current = await opened(probe, (event) => {
    // No such database: leave it uncreated.
    if (event.oldVersion === 0) probe.transaction?.abort();
  });
  if (!current) return [];
  const present =
    current.objectStoreNames.contains(DOCS_TABLE) ? names.filter((name) => current.transaction(DOCS_TABLE).objectStore(DOCS_TABLE).indexNames.contains(name)) : [];
  const version = current.version;
  current.close();
  if (present.length === 0) return [];
  const upgrade = factory.open(dbName, version + 1);
  const db = await opened(upgrade, () => {
    const store = upgrade.transaction!.objectStore(DOCS_TABLE);
    for (const name of present) if (store.indexNames.contains(name)) store.deleteIndex(name);
  });
  db?.close();
  return present;
}
