/**
 * The clinic database's IndexedDB storage: the database library's Dexie storage with three changes
 * that a 200,000-patient clinic needs.
 * - The storage-level indexes of storageIndexes.ts are added to each current collection's store.
 * - Queries are planned by queryPlan.ts and run as one index walk in either direction that stops
 *   once the requested page is complete; what the walk's order does not settle (ties, or an order
 *   no index gives) is sorted afterwards.
 * - Counts: an index count over the plan's key range when the index decides the whole selector;
 *   the live count of a whole collection (the patients badge, the dashboard) is kept by the storage
 *   itself: counted once in the background when the store opens and then moved by every change
 *   event, this page's and other pages'; while it is being counted the count is taken from IndexedDB.
 * - A collection of storedProjection.ts keeps a small copy of a few fields of each live document
 *   beside its documents, written with them; a read of only those fields reads the copy.
 *
 * Documents are stored exactly as the Dexie storage stores them (booleans of indexed fields as
 * "1"/"0"); every other operation is the Dexie storage's own.
 *
 * This module opens the instances and answers each operation; its parts are in indexed/: the
 * stored form and the storage's internals (dexieForm.ts), queries and counts (queries.ts), the
 * other reads (reads.ts), the kept live count (liveCount.ts) and the write path (bulkWrite.ts).
 */

import { META_INSTANCE_SCHEMA_TITLE, normalizeMangoQuery } from 'rxdb';
import type {
  FilledMangoQuery,
  MangoQuery,
  RxCollection,
  PreparedQuery,
  RxJsonSchema,
  RxStorage,
  RxStorageCountResult,
  RxStorageInstanceCreationParams,
  RxStorageQueryResult,
} from 'rxdb';
import { fromDexieToStorage, getRxStorageDexie } from 'rxdb/plugins/storage-dexie';
import { CLINIC_SCHEMAS, underlyingDatabaseName, type ClinicCollectionName } from './collections';
import { planClinicQuery, type ClinicQueryPlan } from './queryPlan';
import { STORAGE_INDEXES } from './storageIndexes';
import { createProjectionStore, STORED_PROJECTIONS, type ProjectionSpec, type ProjectionStore } from './storedProjection';
import { declareDocumentsWithout, deleteStoredIndexes, retiredIndexNames, withoutRetired } from './retiredIndexes';
import { WRITES_OVER_STORED } from './overStored';
import { DOCS_TABLE, lwtIndex, type DexieInstance, type DexieInternals, type Doc } from './indexed/dexieForm';
import { countByIndex, runQuery } from './indexed/queries';
import { changedSince, findByIds, scanLive, type LiveBatchHandler, type ScanLiveFn, type ScanLiveOptions } from './indexed/reads';
import { LiveCount } from './indexed/liveCount';
import { bulkWriteFew, cleanupTombstones } from './indexed/bulkWrite';

export type { LiveBatchHandler, ScanLiveOptions } from './indexed/reads';

type AnyStorage = RxStorage<unknown, unknown>;

/**
 * The collection's schema with its storage-level indexes, when `schema` is its current version, and
 * the fields of those indexes that a document may lack: IndexedDB leaves a document without them
 * out of the index (the Dexie storage refuses such fields unless listed as required, so the
 * storage's copy of the schema lists them), and the planner uses such an index only where the query
 * bounds the field.
 */
export function withStorageIndexes(
  collectionName: string,
  schema: RxJsonSchema<Doc>,
  options: { dropUnused?: boolean } = {},
): { schema: RxJsonSchema<Doc>; sparse: Set<string> } {
  const current = (CLINIC_SCHEMAS as Record<string, RxJsonSchema<unknown> | undefined>)[collectionName];
  const extra = STORAGE_INDEXES[collectionName as ClinicCollectionName] ?? [];
  const sparse = new Set<string>();
  if (!current || current.version !== schema.version) return { schema, sparse };
  // Those no query walks are not kept (retiredIndexes.ts), unless every one is asked for (an earlier build's store).
  const listed = (schema.indexes ?? []) as (string | string[])[];
  const indexes = options.dropUnused === false ? [...listed] : withoutRetired(collectionName, listed);
  const required = new Set((schema.required ?? []) as string[]);
  const have = new Set(indexes.map((i) => (typeof i === 'string' ? i : i.join(','))));
  for (const index of extra) {
    if (have.has(index.join(','))) continue;
    indexes.push([...index]);
    for (const field of index) if (!required.has(field)) sparse.add(field);
  }
  return { schema: { ...schema, indexes, required: [...required, ...sparse] as never }, sparse };
}

function isWholeLiveCount(query: FilledMangoQuery<Doc>): boolean {
  const keys = Object.keys(query.selector ?? {});
  const deleted = (query.selector as Record<string, { $eq?: unknown } | undefined>)._deleted;
  return keys.length === 1 && keys[0] === '_deleted' && deleted?.$eq === false;
}

type QueryMappedFn = (prepared: PreparedQuery<Doc>, map: (doc: Doc) => Doc) => Promise<RxStorageQueryResult<Doc>>;

function indexedInstance(
  inner: DexieInstance,
  sparse: Set<string>,
  live: LiveCount | null,
  projection: ProjectionStore | null,
): DexieInstance & { scanLive: ScanLiveFn; queryMapped: QueryMappedFn; projectionBuilt: () => Promise<void>; [WRITES_OVER_STORED]: true } {
  return {
    databaseName: inner.databaseName,
    collectionName: inner.collectionName,
    schema: inner.schema,
    internals: inner.internals,
    options: inner.options,
    [WRITES_OVER_STORED]: true,
    async bulkWrite(rows, context) {
      live?.unsave();
      try {
        return await bulkWriteFew(inner, rows, context, live, projection);
      } finally {
        live?.save();
      }
    },
    findDocumentsById: (ids, withDeleted) => findByIds(inner, ids, withDeleted),
    async query(prepared: PreparedQuery<Doc>): Promise<RxStorageQueryResult<Doc>> {
      return { documents: await runQuery(inner, sparse, prepared.query) };
    },
    /** query, with each result mapped as it is read (the field decryption above works meanwhile). */
    async queryMapped(prepared: PreparedQuery<Doc>, map: (doc: Doc) => Doc): Promise<RxStorageQueryResult<Doc>> {
      return { documents: await runQuery(inner, sparse, prepared.query, map) };
    },
    count(prepared: PreparedQuery<Doc>): Promise<RxStorageCountResult> {
      return live && isWholeLiveCount(prepared.query) ? live.count(prepared.query) : countByIndex(inner, sparse, prepared.query);
    },
    getChangedDocumentsSince: (limit, checkpoint) => changedSince(inner, limit, checkpoint),
    changeStream: () => inner.changeStream(),
    async scanLive(fields: readonly string[], batchSize: number, onBatch: LiveBatchHandler, options: ScanLiveOptions = {}) {
      if (projection && !options.fromDocuments && projection.covers(fields) && (await projection.usable())) {
        // Not complete after all (a rebuild began meanwhile): from the documents.
        if (await projection.scan(fields, batchSize, onBatch)) return;
      }
      return scanLive(inner, fields, batchSize, onBatch);
    },
    /** Settles once the stored projection is complete (at once where the collection keeps none). */
    projectionBuilt: () => projection?.whenBuilt() ?? Promise.resolve(),
    getAttachmentData: (documentId, attachmentId, digest) => inner.getAttachmentData(documentId, attachmentId, digest),
    cleanup: (minimumDeletedTime) => cleanupTombstones(inner, minimumDeletedTime),
    close: () => inner.close(),
    remove: () => {
      live?.unsave();
      return inner.remove();
    },
  };
}

/**
 * The Dexie storage with the clinic's storage indexes, planner, kept live counts and stored
 * projections (projections: false leaves those out: the benchmarks' peer of the write cost).
 */
export function indexedStorage(
  settings: Parameters<typeof getRxStorageDexie>[0] = {},
  options: { projections?: boolean; dropUnusedIndexes?: boolean } = {},
): AnyStorage {
  // The IndexedDB databases that get a projection's table, by name: declared where the storage
  // declares its own tables (an existing database gains it when next opened).
  const projected = new Map<string, ProjectionSpec>();
  // The current stores' IndexedDB databases by name, with the indexes they no longer keep.
  const retiring = new Map<string, string[]>();
  const base = getRxStorageDexie({
    ...settings,
    async onCreate(dexieDb, dexieDbName) {
      const retired = retiring.get(dexieDbName);
      if (retired) {
        declareDocumentsWithout(dexieDb, retired);
        await deleteStoredIndexes((settings.indexedDB as IDBFactory | undefined) ?? indexedDB, dexieDbName, retired);
      }
      const spec = projected.get(dexieDbName);
      // Row keys are given by the projection (write order and entry count: see storedProjection.ts).
      if (spec) dexieDb.version(1).stores({ [spec.table]: '' });
      await settings.onCreate?.(dexieDb, dexieDbName);
    },
  }) as unknown as AnyStorage;
  return Object.assign({}, base, {
    async createStorageInstance(params: RxStorageInstanceCreationParams<Doc, unknown>) {
      const { schema, sparse } = withStorageIndexes(params.collectionName, params.schema, { dropUnused: options.dropUnusedIndexes });
      const spec = options.projections === false ? null : projectionOf(params.collectionName, params.schema);
      const dbName = underlyingDatabaseName(params.databaseName, params.schema.version, params.collectionName);
      if (spec) projected.set(dbName, spec);
      const retired = retiredIndexNames(params.collectionName);
      // A current store of a clinic collection (an older version's keeps what it has), or a replication's.
      if (options.dropUnusedIndexes !== false && retired.length > 0 && (schema !== params.schema || !(params.collectionName in CLINIC_SCHEMAS))) {
        retiring.set(dbName, retired);
      }
      // Nothing reads a replication's checkpoint storage through its change stream, in this page
      // or another: its writes (a row per pulled document, besides the checkpoints) are not
      // broadcast to the other pages of the origin.
      const multiInstance = params.multiInstance && params.schema.title !== META_INSTANCE_SCHEMA_TITLE;
      const inner = (await base.createStorageInstance({ ...params, schema, multiInstance } as never)) as unknown as DexieInstance;
      const live = params.collectionName in CLINIC_SCHEMAS ? new LiveCount(inner) : null;
      live?.prime();
      return indexedInstance(inner, sparse, live, spec ? await openProjection(inner, spec, live) : null);
    },
  });
}

/** The projection a collection's store keeps: only the current schema version's. */
function projectionOf(collectionName: string, schema: RxJsonSchema<Doc>): ProjectionSpec | null {
  const current = (CLINIC_SCHEMAS as Record<string, RxJsonSchema<unknown> | undefined>)[collectionName];
  const spec = STORED_PROJECTIONS[collectionName as ClinicCollectionName];
  return spec && current && current.version === schema.version ? spec : null;
}

async function openProjection(inner: DexieInstance, spec: ProjectionSpec, live: LiveCount | null): Promise<ProjectionStore | null> {
  const state = await inner.internals;
  const own = inner as unknown as DexieInternals;
  const idb = state.dexieDb.backendDB();
  // A database opened before this storage declared the table (by another storage of the page).
  if (!idb.objectStoreNames.contains(spec.table)) return null;
  return createProjectionStore(spec, {
    database: async () => (await inner.internals).dexieDb.backendDB(),
    keyRange: state.dexieDb._options.IDBKeyRange ?? IDBKeyRange,
    docsTable: DOCS_TABLE,
    lwtIndex: lwtIndex(own.primaryPath),
    primaryPath: own.primaryPath,
    fromStored: (value) => fromDexieToStorage(state.booleanIndexes, value) as Doc,
    async liveCount() {
      if (!live) return null;
      const query = normalizeMangoQuery(inner.schema, { selector: { _deleted: { $eq: false } } } as never, true) as FilledMangoQuery<Doc>;
      return (await live.count(query)).count;
    },
    closed: () => Boolean(own.closed),
  });
}

/**
 * How the storage would run a query on this collection: the index, the walk's direction, what of
 * the order the walk gives and whether the index decides the whole selector. For tests and for
 * looking into a slow screen.
 */
export function explainQuery<T>(
  collection: RxCollection<T>,
  query: MangoQuery<T>,
  options: { includingDeleted?: boolean } = {},
): ClinicQueryPlan {
  const stored = collection.storageInstance.schema as unknown as RxJsonSchema<Doc>;
  const { schema, sparse } = withStorageIndexes(collection.name, stored);
  // Collection queries get `_deleted` false added, as the database library adds it.
  const selector = options.includingDeleted ? { ...query.selector } : { ...query.selector, _deleted: { $eq: false } };
  const normalized = normalizeMangoQuery(schema, { ...query, selector } as never);
  return planClinicQuery(schema, normalized as FilledMangoQuery<Doc>, sparse);
}
