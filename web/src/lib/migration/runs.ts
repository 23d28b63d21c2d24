/**
 * One migration run of one collection: moves every document of the oldest earlier version's
 * storage (and its replication-checkpoint storages) into the current storage through the
 * collection's migration steps, publishing {handled, total, percent} as it goes. Built on the
 * database library's migration state, with three things the engine needs on top:
 * - a gate in front of every batch write, so a pause holds the run after the batch in hand;
 * - a start that always settles, also when the run is cancelled (the library's never does);
 * - a fresh start: the leftover progress record of an interrupted run is removed first, and the
 *   tombstones that sanitize wrote for this run are written over instead of counting as conflicts
 *   (the purge of exactly the ids sanitize tombstoned, nothing else).
 */

import {
  docStateToWriteDoc,
  getChangedDocumentsSince,
  getRxReplicationMetaInstanceSchema,
  hasEncryption,
  META_INSTANCE_SCHEMA_TITLE,
  rxStorageWriteErrorToRxError,
} from 'rxdb';
import type { BulkWriteRow, RxCollection, RxStorageInstance } from 'rxdb';
import { migrateDocumentData, RxMigrationState } from 'rxdb/plugins/migration-schema';
import { Observable, map } from 'rxjs';

export type RunStatusName = 'RUNNING' | 'DONE' | 'ERROR';

export interface RunCount {
  handled: number;
  total: number;
  percent: number;
}

export interface MigrationRunStatus {
  collectionName: string;
  status: RunStatusName;
  count: RunCount;
  error?: unknown;
}

export interface MigrationRun {
  readonly status$: Observable<MigrationRunStatus>;
  /** Resolves once the run ended: DONE or ERROR published, or cancelled. */
  start(batchSize: number): Promise<void>;
  /** Holds every further batch until release or cancel. */
  hold(): void;
  /** Resolves once no batch write is under way. */
  writesSettled(): Promise<void>;
  release(): void;
  /** Stops the data movement after the batch in hand. */
  cancel(): Promise<void>;
}

export interface MigrationRunOptions {
  /** Ids of the current storage that sanitize wrote as deleted for this run: written over. */
  overwritableTombstones?: Set<string>;
  /** Told how long moving the collection's documents took (reads, steps, writes; not opening or removing storages). */
  onCopied?: (ms: number, documents: number) => void;
}

export type MigrationRunFactory = (collection: RxCollection, statusKey: string, options?: MigrationRunOptions) => MigrationRun;

type Doc = Record<string, unknown> & { _deleted?: unknown };
type AnyInstance = RxStorageInstance<Doc, unknown, unknown>;

export function percentOf(handled: number, total: number): number {
  return total === 0 ? 0 : Math.round((handled / total) * 100);
}

const STOPPED = '[Morvid] migration run stopped before its end; the source storage stays';
/** Documents read from the old storage per read: several batches, the next page read while these are written. */
const READ_PAGE = 500;

/** The run's storage is the library's own; only its batch writes pass through here. */
class GatedMigrationState extends RxMigrationState {
  gate: Promise<void> | null = null;
  openGate: (() => void) | null = null;
  stopped = false;
  tombstones: Set<string>;
  writing: Promise<unknown> = Promise.resolve();

  constructor(
    collection: RxCollection,
    statusKey: string,
    tombstones: Set<string>,
    private readonly onCopied?: (ms: number, documents: number) => void,
  ) {
    super(collection, collection.migrationStrategies, statusKey);
    this.tombstones = tombstones;
  }

  override async migrateStorage(oldStorage: AnyInstance, newStorage: AnyInstance, batchSize: number): Promise<void> {
    await this.removeStaleProgress(oldStorage);
    if (newStorage.collectionName === this.collection.name && newStorage.schema.title !== META_INSTANCE_SCHEMA_TITLE) {
      return this.copyStorage(oldStorage, this.gated(newStorage), batchSize);
    }
    // The collection's replication-checkpoint storages: the library's own way (they are small).
    return super.migrateStorage(this.keptWhenStopped(oldStorage), this.gated(newStorage), batchSize);
  }

  /**
   * Moves the collection's documents (deleted ones included) from the old storage into the new one
   * in last-write order, batchSize at a time, each through the migration steps, keeping its write
   * time and revision as the library's run does. Unlike the library's run, which replicates into
   * the new storage and records every document in a progress storage of its own (five storage
   * calls in a row per batch, and a status write per document), this reads pages ahead and makes
   * one storage call per batch. A restarted run starts from the beginning again (the stale
   * progress is removed first either way): a document already in the new storage is kept as it is
   * there, except the tombstones that sanitize wrote for this run.
   */
  async copyStorage(oldStorage: AnyInstance, target: AnyInstance, batchSize: number): Promise<void> {
    const token = this.database.token;
    const fromVersion = oldStorage.schema.version;
    const read = (checkpoint: unknown) => getChangedDocumentsSince(oldStorage as never, READ_PAGE, checkpoint as never);
    const started = performance.now();
    let moved = 0;
    let page = await read(undefined);
    for (;;) {
      const documents = page.documents as unknown as Doc[];
      if (documents.length === 0) break;
      const ahead = documents.length === READ_PAGE ? read(page.checkpoint) : null;
      ahead?.catch(() => undefined);
      for (let at = 0; at < documents.length; at += batchSize) {
        if (this.stopped || this.canceled) throw new Error(STOPPED);
        const batch = documents.slice(at, at + batchSize);
        const rows: BulkWriteRow<Doc>[] = [];
        for (const doc of batch) {
          const { _attachments, ...state } = doc;
          void _attachments;
          const migrated = (await migrateDocumentData(this.collection, fromVersion, state as never)) as Doc | null;
          if (migrated !== null) rows.push({ document: docStateToWriteDoc(token, false, true, migrated as never) as never });
        }
        if (rows.length > 0) {
          const result = await target.bulkWrite(rows, 'rx-migration-copy');
          // A document the new storage holds already stays as it is there (409).
          for (const error of result.error) if (error.status !== 409) throw rxStorageWriteErrorToRxError(error as never);
        }
        moved += batch.length;
        void this.updateStatus((status) => {
          status.count.handled += batch.length;
          return status;
        });
      }
      if (!ahead) break;
      page = await ahead;
    }
    await this.updateStatusQueue;
    if (this.stopped || this.canceled) throw new Error(STOPPED);
    this.onCopied?.(performance.now() - started, moved);
    this.openStorageInstances.delete(oldStorage);
    await oldStorage.remove();
  }

  /** A stopped run wrote only part of the documents: its source must stay. */
  keptWhenStopped(source: AnyInstance): AnyInstance {
    const remove = async () => {
      if (this.stopped) throw new Error(STOPPED);
      return source.remove();
    };
    return new Proxy(source, {
      get(obj, prop) {
        if (prop === 'remove') return remove;
        const value = Reflect.get(obj, prop, obj) as unknown;
        return typeof value === 'function' ? (value as (...a: unknown[]) => unknown).bind(obj) : value;
      },
    });
  }

  /** The progress record of an earlier, interrupted run would make this one skip documents. */
  async removeStaleProgress(oldStorage: AnyInstance): Promise<void> {
    const db = this.database;
    const meta = await db.storage.createStorageInstance({
      databaseName: db.name,
      collectionName: `rx-migration-state-meta-${oldStorage.collectionName}-${oldStorage.schema.version}`,
      databaseInstanceToken: db.token,
      multiInstance: db.multiInstance,
      options: {},
      schema: getRxReplicationMetaInstanceSchema(oldStorage.schema as never, hasEncryption(oldStorage.schema)) as never,
      password: db.password,
      devMode: false,
    });
    await meta.remove();
  }

  gated(target: AnyInstance): AnyInstance {
    const isMain = target.collectionName === this.collection.name;
    const primary = this.collection.schema.primaryPath as string;
    const tombstones = this.tombstones;
    const findDocumentsById = async (ids: string[], withDeleted: boolean) => {
      const found = await target.findDocumentsById(ids, withDeleted);
      if (!isMain || tombstones.size === 0) return found;
      return found.filter((d) => !(d._deleted === true && tombstones.has(String(d[primary]))));
    };
    const bulkWrite = async (rows: BulkWriteRow<Doc>[], context: string) => {
      while (this.gate) await this.gate;
      if (this.stopped) return { error: [] };
      const prepared = rows.map((row) => {
        if (typeof row.document._deleted === 'boolean') return row;
        return { ...row, document: { ...row.document, _deleted: false } };
      });
      if (isMain && tombstones.size > 0) {
        const over = prepared.filter((r) => !r.previous && tombstones.has(String(r.document[primary])));
        if (over.length > 0) {
          const ids = over.map((r) => String(r.document[primary]));
          const existing = new Map((await target.findDocumentsById(ids, true)).map((d) => [String(d[primary]), d]));
          for (let i = 0; i < prepared.length; i++) {
            const id = String(prepared[i].document[primary]);
            const old = existing.get(id);
            if (!prepared[i].previous && old && old._deleted === true) prepared[i] = { ...prepared[i], previous: old };
          }
          for (const id of ids) tombstones.delete(id);
        }
      }
      const write = target.bulkWrite(prepared as never, context);
      this.writing = write.catch(() => undefined);
      return write;
    };
    return new Proxy(target, {
      get(obj, prop) {
        if (prop === 'bulkWrite') return bulkWrite;
        if (prop === 'findDocumentsById') return findDocumentsById;
        const value = Reflect.get(obj, prop, obj) as unknown;
        return typeof value === 'function' ? (value as (...a: unknown[]) => unknown).bind(obj) : value;
      },
    });
  }
}

/** The default runs: the library's migration state behind the gate. */
export const createMigrationRun: MigrationRunFactory = (collection, statusKey, options = {}) => {
  const state = new GatedMigrationState(collection, statusKey, options.overwritableTombstones ?? new Set(), options.onCopied);
  let cancelled: (() => void) | null = null;
  const whenCancelled = new Promise<void>((resolve) => {
    cancelled = resolve;
  });
  const status$ = state.$.pipe(
    map(
      (s): MigrationRunStatus => ({
        collectionName: s.collectionName,
        status: s.status,
        count: { handled: s.count.handled, total: s.count.total, percent: percentOf(s.count.handled, s.count.total) },
        ...(s.error === undefined ? {} : { error: s.error }),
      }),
    ),
  );
  return {
    status$,
    start: (batchSize) => Promise.race([state.startMigration(batchSize), whenCancelled]),
    hold() {
      if (state.gate) return;
      state.gate = new Promise<void>((resolve) => {
        state.openGate = resolve;
      });
    },
    async writesSettled() {
      await state.writing;
    },
    release() {
      const open = state.openGate;
      state.gate = null;
      state.openGate = null;
      open?.();
    },
    async cancel() {
      state.stopped = true;
      const open = state.openGate;
      state.gate = null;
      state.openGate = null;
      open?.();
      try {
        await state.cancel();
      } finally {
        cancelled?.();
      }
    },
  };
};
