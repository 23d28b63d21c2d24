/**
 * Clean-up before a migration run: what an interrupted run left behind must not survive into the
 * next one. The replication-checkpoint storages of the source version are removed (the run would
 * otherwise migrate them a second time), and every document of the source that already reached the
 * current storage is written there as deleted, so that the run writes it again from the source and
 * every record is migrated exactly once. Only the ids tombstoned here may be written over by the
 * run; tombstones that were already there (records deleted before, or migrated by an earlier
 * drain pass) stay as they are.
 */

import { createRevision, getChangedDocumentsSince, now } from 'rxdb';
import type { BulkWriteRow, CollectionsOfDatabase, RxCollection, RxDatabase, RxJsonSchema, RxStorageInstance } from 'rxdb';
import { errorMessage, logInfo } from '../log';
import { readVersionMeta, resolveSourceVersion, type VersionMetaRecord } from './sourceVersion';

export const SANITIZE_PAGE_SIZE = 500;
export const SANITIZE_CONTEXT = 'morvid-migration-sanitize';
const MAX_LOGGED_IDS = 10;

type Doc = Record<string, unknown>;
type AnyInstance = RxStorageInstance<Doc, unknown, unknown>;

export interface SanitizeResult {
  collectionName: string;
  metaStoresRemoved: number;
  targetRowsDeleted: number;
}

export interface SanitizeOutcome extends SanitizeResult {
  /** Ids of the current storage written as deleted here: the next run may write over them. */
  tombstonedIds: Set<string>;
}

function log(action: string, fields: Record<string, unknown>): void {
  logInfo({ context: 'migration-sanitize', action, ...fields });
}

function openStorage(db: RxDatabase, collectionName: string, schema: RxJsonSchema<Doc>): Promise<AnyInstance> {
  return db.storage.createStorageInstance({
    databaseName: db.name,
    collectionName,
    databaseInstanceToken: db.token,
    multiInstance: db.multiInstance,
    options: {},
    schema,
    password: db.password,
    devMode: false,
  }) as Promise<AnyInstance>;
}

async function removeConnectedStorages(db: RxDatabase, name: string, meta: VersionMetaRecord): Promise<number> {
  let removed = 0;
  for (const connected of meta.data.connectedStorages) {
    try {
      const instance = await openStorage(db, connected.collectionName, connected.schema);
      await instance.remove();
      removed += 1;
    } catch (err) {
      log('meta-store-remove-failed', { collectionName: name, metaStorageName: connected.collectionName, error: errorMessage(err) });
    }
  }
  try {
    const store = db.internalStore as unknown as RxStorageInstance<VersionMetaRecord, unknown, unknown>;
    const document = { ...meta, data: { ...meta.data, connectedStorages: [] }, _meta: { ...meta._meta, lwt: now() } };
    document._rev = createRevision(db.token, meta);
    const result = await store.bulkWrite([{ previous: meta, document }], SANITIZE_CONTEXT);
    if (result.error.length > 0) throw new Error(`status ${result.error[0].status}`);
  } catch (err) {
    log('meta-registry-deregister-failed', { collectionName: name, error: errorMessage(err) });
  }
  return removed;
}

function tombstoneRow(db: RxDatabase, stored: Doc): BulkWriteRow<Doc> {
  const document = { ...stored, _deleted: true, _meta: { ...(stored._meta as object), lwt: now() } } as Doc;
  document._rev = createRevision(db.token, stored as never);
  return { previous: stored as never, document: document as never };
}

/** Writes the found rows of the current storage as deleted; refused rows get one more try. */
async function tombstoneTargetRows(db: RxDatabase, target: AnyInstance, primary: string, rows: Doc[], out: Set<string>, name: string): Promise<number> {
  let written = 0;
  const first = await target.bulkWrite(rows.map((r) => tombstoneRow(db, r)) as never, SANITIZE_CONTEXT);
  const refused = new Set(first.error.map((e) => String(e.documentId)));
  for (const r of rows) {
    const id = String(r[primary]);
    if (!refused.has(id)) {
      written += 1;
      out.add(id);
    }
  }
  if (refused.size === 0) return written;
  const again = await target.findDocumentsById([...refused], true);
  const stillLive = again.filter((d) => d._deleted !== true);
  written += again.length - stillLive.length;
  if (stillLive.length === 0) return written;
  const second = await target.bulkWrite(stillLive.map((r) => tombstoneRow(db, r)) as never, SANITIZE_CONTEXT);
  const failed = new Set(second.error.map((e) => String(e.documentId)));
  for (const r of stillLive) {
    const id = String(r[primary]);
    if (!failed.has(id)) {
      written += 1;
      out.add(id);
    }
  }
  if (failed.size > 0) {
    log('divergent-row-tombstone-failed', { collectionName: name, failedCount: failed.size, failedIds: [...failed].slice(0, MAX_LOGGED_IDS) });
  }
  return written;
}

async function sanitizeCollection(db: RxDatabase, collection: RxCollection, given: number | undefined): Promise<SanitizeOutcome> {
  const name = collection.name;
  const target = collection.schema.version;
  const outcome: SanitizeOutcome = { collectionName: name, metaStoresRemoved: 0, targetRowsDeleted: 0, tombstonedIds: new Set() };
  const source = await resolveSourceVersion(collection, given);
  if (source >= target) return outcome;

  const meta = await readVersionMeta(db, name, source);
  if (meta && meta.data.connectedStorages.length > 0) outcome.metaStoresRemoved = await removeConnectedStorages(db, name, meta);

  const schema = meta ? meta.data.schema : ({ ...(collection.schema.jsonSchema as RxJsonSchema<Doc>), version: source } as RxJsonSchema<Doc>);
  const primary = collection.schema.primaryPath as string;
  const current = collection.storageInstance.originalStorageInstance as unknown as AnyInstance;
  const sourceStorage = await openStorage(db, name, schema);
  try {
    let checkpoint: unknown = undefined;
    for (;;) {
      const page = await getChangedDocumentsSince(sourceStorage as never, SANITIZE_PAGE_SIZE, checkpoint as never);
      const documents = page.documents as unknown as Doc[];
      if (documents.length === 0) break;
      checkpoint = page.checkpoint;
      const found = await current.findDocumentsById(documents.map((d) => String(d[primary])), true);
      if (found.length > 0) {
        outcome.targetRowsDeleted += await tombstoneTargetRows(db, current, primary, found as Doc[], outcome.tombstonedIds, name);
      }
      if (documents.length < SANITIZE_PAGE_SIZE) break;
    }
  } finally {
    await sourceStorage.close().catch(() => undefined);
  }
  log('collection-sanitized', {
    collectionName: name,
    sourceVersion: source,
    targetVersion: target,
    metaStoresRemoved: outcome.metaStoresRemoved,
    targetRowsDeleted: outcome.targetRowsDeleted,
  });
  return outcome;
}

/** Per named collection, in order; internal outcome with the tombstoned ids. */
export async function sanitizeCollections<C extends CollectionsOfDatabase>(
  database: RxDatabase<C>,
  names: string[],
  sourceVersions: Record<string, number> = {},
): Promise<SanitizeOutcome[]> {
  const db = database as unknown as RxDatabase;
  const out: SanitizeOutcome[] = [];
  const collections = db.collections as Record<string, RxCollection | undefined>;
  for (const name of names) {
    const collection = collections[name];
    if (!collection) {
      log('collection-missing', { collectionName: name });
      continue;
    }
    out.push(await sanitizeCollection(db, collection, sourceVersions[name]));
  }
  return out;
}

export async function sanitizeMigrationState<C extends CollectionsOfDatabase>(db: RxDatabase<C>, names: string[], sourceVersions: Record<string, number> = {}): Promise<SanitizeResult[]> {
  return (await sanitizeCollections(db, names, sourceVersions)).map(({ collectionName, metaStoresRemoved, targetRowsDeleted }) => ({
    collectionName,
    metaStoresRemoved,
    targetRowsDeleted,
  }));
}
