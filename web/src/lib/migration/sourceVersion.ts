/**
 * The database's records of a collection's earlier schema versions, as the migration reads them:
 * the metadata record of one version (its schema and its replication-checkpoint storages) and the
 * version a migration of the collection starts from.
 */

import { getPreviousVersions, getPrimaryKeyOfInternalDocument, INTERNAL_CONTEXT_COLLECTION } from 'rxdb';
import type { RxCollection, RxDatabase, RxDocumentData, RxJsonSchema, RxStorageInstance } from 'rxdb';

export interface ConnectedStorageRecord {
  collectionName: string;
  schema: RxJsonSchema<Record<string, unknown>>;
}

export interface VersionMetaData {
  name: string;
  version: number;
  schema: RxJsonSchema<Record<string, unknown>>;
  connectedStorages: ConnectedStorageRecord[];
}

export type VersionMetaRecord = RxDocumentData<{ id: string; key: string; context: string; data: VersionMetaData }>;

type Database = Pick<RxDatabase, 'internalStore'>;

export function versionMetaId(collectionName: string, version: number): string {
  return getPrimaryKeyOfInternalDocument(`${collectionName}-${version}`, INTERNAL_CONTEXT_COLLECTION);
}

export async function readVersionMeta(db: Database, collectionName: string, version: number): Promise<VersionMetaRecord | null> {
  const store = db.internalStore as unknown as RxStorageInstance<VersionMetaRecord, unknown, unknown>;
  const [found] = await store.findDocumentsById([versionMetaId(collectionName, version)], false);
  return (found as VersionMetaRecord | undefined) ?? null;
}

/** The earlier versions that still have a metadata record, oldest first. */
export async function previousVersionsPresent(collection: RxCollection): Promise<number[]> {
  const versions = getPreviousVersions(collection.schema.jsonSchema);
  const store = collection.database.internalStore as unknown as RxStorageInstance<VersionMetaRecord, unknown, unknown>;
  const found = await store.findDocumentsById(
    versions.map((v) => versionMetaId(collection.name, v)),
    false,
  );
  const present = new Set(found.map((d) => (d as VersionMetaRecord).data.version));
  return versions.filter((v) => present.has(v)).sort((a, b) => a - b);
}

/**
 * The version a migration of the collection starts from: the given one when it is a number, else
 * the oldest earlier version the database still records, else the version before the current one.
 */
export async function resolveSourceVersion(collection: RxCollection, given?: number | null): Promise<number> {
  if (typeof given === 'number') return given;
  const present = await previousVersionsPresent(collection);
  if (present.length > 0) return present[0];
  return Math.max(0, collection.schema.version - 1);
}
