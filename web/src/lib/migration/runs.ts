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

import { getRxReplicationMetaInstanceSchema, hasEncryption } from 'rxdb';
import type { BulkWriteRow, RxCollection, RxStorageInstance } from 'rxdb';
import { RxMigrationState } from 'rxdb/plugins/migration-schema';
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
}

export type MigrationRunFactory = (collection: RxCollection, statusKey: string, options?: MigrationRunOptions) => MigrationRun;

type Doc = Record<string, unknown> & { _deleted?: unknown };
type AnyInstance = RxStorageInstance<Doc, unknown, unknown>;

export function percentOf(handled: number, total: number): number {
  return total === 0 ? 0 : Math.round((handled / total) * 100);
}

/** The run's storage is the library's own; only its batch writes pass through here. */
class GatedMigrationState extends RxMigrationState {
  gate: Promise<void> | null = null;
  openGate: (() => void) | null = null;
  stopped = false;
  tombstones: Set<string>;
  writing: Promise<unknown> = Promise.resolve();

  constructor(collection: RxCollection, statusKey: string, tombstones: Set<string>) {
    super(collection, collection.migrationStrategies, statusKey);
    this.tombstones = tombstones;
  }

  override async migrateStorage(oldStorage: AnyInstance, newStorage: AnyInstance, batchSize: number): Promise<void> {
    await this.removeStaleProgress(oldStorage);
    return super.migrateStorage(this.keptWhenStopped(oldStorage), this.gated(newStorage), batchSize);
  }

  /** A stopped run wrote only part of the documents: its source must stay. */
  keptWhenStopped(source: AnyInstance): AnyInstance {
    const remove = async () => {
      if (this.stopped) throw new Error('[Morvid] migration run stopped before its end; the source storage stays');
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
  const state = new GatedMigrationState(collection, statusKey, options.overwritableTombstones ?? new Set());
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
