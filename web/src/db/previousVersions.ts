/**
 * The storages of a collection's earlier schema versions. Until the migration engine has run, a
 * collection whose schema changed keeps its records in the storage of the version it came from;
 * a backup taken meanwhile (the pre-migration backup) reads them from there.
 */

import {
  getChangedDocumentsSince,
  getPreviousVersions,
  getPrimaryKeyOfInternalDocument,
  INTERNAL_CONTEXT_COLLECTION,
  normalizeMangoQuery,
  prepareQuery,
} from 'rxdb';
import type { RxCollection, RxDatabase, RxJsonSchema, RxStorageInstance } from 'rxdb';
import { plainRecordOf } from './storageWalk';

type Doc = Record<string, unknown>;
type AnyInstance = RxStorageInstance<Doc, unknown, unknown>;
// Any database: these functions read its storages, not its typed collections.
type AnyDatabase = Pick<RxDatabase, 'internalStore' | 'storage' | 'name' | 'token' | 'multiInstance' | 'password'>;

export interface PreviousVersionStorage {
  version: number;
  /** "stored": the schema the database recorded for that version; "reconstructed": the current one relabelled. */
  schemaSource: 'stored' | 'reconstructed';
  countLive(): Promise<number>;
  /** Every live record, without the storage's fields, read in pages (onPage gets the running total). */
  readLive(pageSize: number, onPage?: (recordsSoFar: number) => void): Promise<Doc[]>;
  close(): Promise<void>;
}

/** Whether the collection still waits for its schema migration. */
export function isMigrationPending(collection: RxCollection): Promise<boolean> {
  return collection.migrationNeeded();
}

/** The earlier versions whose schema the database recorded, newest first. */
export async function storedPreviousVersions(db: AnyDatabase, collection: RxCollection): Promise<number[]> {
  const versions = getPreviousVersions(collection.schema.jsonSchema);
  const keys = versions.map((v) => getPrimaryKeyOfInternalDocument(`${collection.name}-${v}`, INTERNAL_CONTEXT_COLLECTION));
  const found = await db.internalStore.findDocumentsById(keys, false);
  const present = new Set(found.map((d) => (d as unknown as { key: string }).key));
  return versions.filter((v) => present.has(`${collection.name}-${v}`)).sort((a, b) => b - a);
}

async function storedSchema(db: AnyDatabase, name: string, version: number): Promise<RxJsonSchema<Doc> | null> {
  const key = getPrimaryKeyOfInternalDocument(`${name}-${version}`, INTERNAL_CONTEXT_COLLECTION);
  const [doc] = await db.internalStore.findDocumentsById([key], false);
  const schema = (doc as unknown as { data?: { schema?: RxJsonSchema<Doc> } } | undefined)?.data?.schema;
  return schema ?? null;
}

/** Opens the storage of one earlier version of a collection; close it when done. */
export async function openPreviousVersionStorage(db: AnyDatabase, collection: RxCollection, version: number): Promise<PreviousVersionStorage> {
  const stored = await storedSchema(db, collection.name, version);
  const schema = stored ?? ({ ...(collection.schema.jsonSchema as RxJsonSchema<Doc>), version } as RxJsonSchema<Doc>);
  const instance = (await db.storage.createStorageInstance({
    databaseName: db.name,
    collectionName: collection.name,
    databaseInstanceToken: db.token,
    multiInstance: db.multiInstance,
    options: {},
    schema,
    password: db.password,
    devMode: false,
  })) as unknown as AnyInstance;
  return {
    version,
    schemaSource: stored ? 'stored' : 'reconstructed',
    async countLive() {
      const query = prepareQuery(schema as never, normalizeMangoQuery(schema as never, { selector: { _deleted: false } } as never));
      return (await instance.count(query as never)).count;
    },
    async readLive(pageSize, onPage) {
      const out: Doc[] = [];
      let checkpoint: unknown = undefined;
      for (;;) {
        const page = await getChangedDocumentsSince(instance as never, pageSize, checkpoint as never);
        const documents = page.documents as unknown as Doc[];
        if (documents.length === 0) break;
        checkpoint = page.checkpoint;
        for (const d of documents) if (d._deleted !== true) out.push(plainRecordOf(d));
        onPage?.(out.length);
        if (documents.length < pageSize) break;
      }
      return out;
    },
    close: () => instance.close(),
  };
}
