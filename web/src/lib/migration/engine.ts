/**
 * The schema migration engine: migrates the named collections one after another, each in drain
 * passes (one migration run per earlier version left behind) of batches of 50, after cleaning up
 * what an interrupted run left (sanitize). A checkpoint is written after every batch; a 60 s
 * watchdog fails a run that stops moving; pause, resume and cancel take effect after the batch in
 * hand. It never starts without a verified backup. Progress goes out on `progress$`.
 */

import type { CollectionsOfDatabase, RxCollection, RxDatabase } from 'rxdb';
import { BehaviorSubject, type Observable, type Subscription } from 'rxjs';
import { listCatalogEntries } from '../backup/catalog';
import { errorMessage, logInfo } from '../log';
import { readCheckpoint, writeCheckpoint, type CheckpointCollection, type MigrationCheckpoint } from './checkpoint';
import { createMigrationRun, type MigrationRunFactory, type MigrationRunStatus, type RunCount } from './runs';
import { sanitizeCollections } from './sanitize';
import { previousVersionsPresent } from './sourceVersion';

export const MIGRATION_BATCH_SIZE = 50;
export const WATCHDOG_MS = 60_000;
/** An alarm this late means the page was suspended, not that the run stalled. */
export const WATCHDOG_DESCHEDULE_MS = 3 * WATCHDOG_MS;

const CANCEL_WAIT_MS = 5_000;

export const NO_VERIFIED_BACKUP = '[Morvid] engine.start: no verified backup provided';

export type EngineEvent =
  | ({ type: 'run-status' } & Omit<MigrationRunStatus, 'count'> & { count: RunCount })
  | { type: 'checkpoint-persisted'; collectionName: string; batchIndex: number; handledDocs: number }
  | { type: 'checkpoint-write-failed'; collectionName: string; error: unknown }
  | { type: 'paused'; collectionName: string; handledDocs: number }
  | { type: 'resumed'; collectionName: string }
  | { type: 'cancelled' }
  | { type: 'error'; collectionName: string; error: unknown }
  | { type: 'done' };

export interface EngineBackup {
  path: string;
  sha256?: string | null;
}

export interface MigrationEngineOptions {
  batchSize?: number;
  backup: EngineBackup | null | undefined;
  sourceVersions?: Record<string, number>;
  appVersion?: string;
  checkpoint?: MigrationCheckpoint;
  runFactory?: MigrationRunFactory;
}

export interface MigrationEngine {
  progress$: Observable<EngineEvent | null>;
  start(): Promise<void>;
  pause(): Promise<void>;
  resume(): void;
  cancel(): void;
}

// Runs started by any engine of this page, by collection: a later start waits for them first.
const runsInFlight = new Map<string, Promise<void>>();

function log(action: string, fields: Record<string, unknown> = {}): void {
  logInfo({ context: 'migration-engine', action, ...fields });
}

/** Whether an earlier version of the collection is still recorded (read fresh, never cached). */
export async function collectionNeedsMigration(collection: RxCollection): Promise<boolean> {
  if (collection.schema.version === 0) return false;
  return (await previousVersionsPresent(collection)).length > 0;
}

function newCheckpoint(backup: EngineBackup, appVersion: string): MigrationCheckpoint {
  const now = Date.now();
  return {
    appVersionAtStart: appVersion,
    backupPath: backup.path ?? '',
    backupSha256: backup.sha256 ?? '',
    startedAt: now,
    lastUpdatedAt: now,
    collections: {},
  };
}

function randomBase36(length: number): string {
  const bytes = crypto.getRandomValues(new Uint8Array(length));
  return Array.from(bytes, (b) => (b % 36).toString(36)).join('');
}

type PassEnd = 'done' | 'cancelled';

export function createMigrationEngine<C extends CollectionsOfDatabase>(database: RxDatabase<C>, names: string[], options: MigrationEngineOptions): MigrationEngine {
  const db = database as unknown as RxDatabase;
  const progress$ = new BehaviorSubject<EngineEvent | null>(null);
  const emit = (event: EngineEvent) => progress$.next(event);
  const batchSize = options.batchSize ?? MIGRATION_BATCH_SIZE;
  const factory = options.runFactory ?? createMigrationRun;
  const appVersion = options.appVersion ?? '0.0.0';

  let pending: Promise<void> | null = null;
  let ended = false;
  let pauseRequested = false;
  let cancelRequested = false;
  let pausePromise: Promise<void> | null = null;
  let settlePause: (() => void) | null = null;
  // Set while the engine holds a run paused; called by resume or cancel.
  let wakePaused: ((how: 'resume' | 'cancel') => void) | null = null;
  // The pass in hand: a pause or cancel request holds its next batch at once and is acted on
  // after the batch being written.
  let requestCheck: (() => void) | null = null;

  const settlePausePromise = () => {
    const settle = settlePause;
    pausePromise = null;
    settlePause = null;
    settle?.();
  };

  async function persist(checkpoint: MigrationCheckpoint, collectionName: string): Promise<void> {
    checkpoint.lastUpdatedAt = Date.now();
    try {
      await writeCheckpoint(checkpoint);
    } catch (error) {
      emit({ type: 'checkpoint-write-failed', collectionName, error });
    }
  }

  function runPass(
    collection: RxCollection,
    statusKey: string,
    checkpoint: MigrationCheckpoint,
    entry: CheckpointCollection,
    tombstones: Set<string>,
  ): Promise<PassEnd> {
    const name = collection.name;
    const run = factory(collection, statusKey, { overwritableTombstones: tombstones });
    return new Promise<PassEnd>((resolve, reject) => {
      let settled = false;
      let subscription: Subscription | null = null;
      let watchdog: ReturnType<typeof setTimeout> | null = null;
      let armedAt = 0;
      let maxHandled = 0;
      let batchIndex = 0;
      let queue: Promise<void> = Promise.resolve();

      const stopWatchdog = () => {
        if (watchdog) clearTimeout(watchdog);
        watchdog = null;
      };
      const finish = (end: () => void) => {
        if (settled) return;
        settled = true;
        requestCheck = null;
        stopWatchdog();
        subscription?.unsubscribe();
        end();
      };
      const armWatchdog = () => {
        stopWatchdog();
        armedAt = Date.now();
        watchdog = setTimeout(onWatchdog, WATCHDOG_MS);
      };
      function onWatchdog() {
        if (settled) return;
        const elapsed = Date.now() - armedAt;
        if (elapsed >= WATCHDOG_DESCHEDULE_MS) {
          log('watchdog-rearm-deschedule', { collectionName: name, watchdogMs: WATCHDOG_MS, elapsed });
          armWatchdog();
          return;
        }
        log('watchdog-stall', { collectionName: name, watchdogMs: WATCHDOG_MS });
        const error = new Error(`[Morvid] engine: migration watchdog — no progress for ${Math.round(WATCHDOG_MS / 1000)}s on ${name}`);
        finish(() => {
          run.cancel().catch((err: unknown) => log('watchdog-cancel-failed', { collectionName: name, error: errorMessage(err) }));
          emit({ type: 'error', collectionName: name, error });
          reject(error);
        });
      }

      const stopAsCancelled = async () => {
        emit({ type: 'cancelled' });
        log('cancelled', { collectionName: name });
        stopWatchdog();
        // The run's own stop closes its storages; a stop that hangs must not hold the engine.
        await Promise.race([run.cancel().catch(() => undefined), new Promise((r) => setTimeout(r, CANCEL_WAIT_MS))]);
        finish(() => resolve('cancelled'));
      };

      const holdPaused = async (): Promise<'resume' | 'cancel'> => {
        log('pause-requested', { collectionName: name, handledDocs: entry.handledDocs });
        run.hold();
        stopWatchdog();
        emit({ type: 'paused', collectionName: name, handledDocs: entry.handledDocs });
        entry.status = 'paused';
        await persist(checkpoint, name);
        const how = await new Promise<'resume' | 'cancel'>((wake) => {
          wakePaused = wake;
          settlePausePromise();
          if (cancelRequested) wake('cancel');
          else if (!pauseRequested) wake('resume');
        });
        wakePaused = null;
        return how;
      };

      const actOnRequests = async (): Promise<void> => {
        if (cancelRequested) {
          await stopAsCancelled();
          return;
        }
        if (pauseRequested) {
          const how = await holdPaused();
          if (how === 'cancel') {
            await stopAsCancelled();
            return;
          }
          emit({ type: 'resumed', collectionName: name });
          entry.status = 'running';
          armWatchdog();
          run.release();
        }
      };

      requestCheck = () => {
        if (settled) return;
        run.hold();
        queue = queue
          .then(async () => {
            if (settled || wakePaused) return;
            await run.writesSettled();
            if (!settled) await actOnRequests();
          })
          .catch((err: unknown) => finish(() => reject(err)));
      };

      const handle = async (status: MigrationRunStatus) => {
        if (settled) return;
        emit({ type: 'run-status', ...status });
        if (status.status === 'RUNNING') {
          if (status.count.handled > maxHandled) {
            maxHandled = status.count.handled;
            armWatchdog();
          }
          Object.assign(entry, { handledDocs: status.count.handled, totalDocs: status.count.total, lastBatchAt: Date.now(), status: 'running' });
          await persist(checkpoint, name);
          emit({ type: 'checkpoint-persisted', collectionName: name, batchIndex, handledDocs: entry.handledDocs });
          batchIndex += 1;
          // Requests wait for the first written batch: the opening status comes before any write.
          const afterABatch = status.count.handled > 0 || status.count.total === 0;
          if (afterABatch) await actOnRequests();
          return;
        }
        if (status.status === 'DONE') {
          if (status.count.total || status.count.handled) {
            entry.handledDocs = status.count.handled;
            entry.totalDocs = status.count.total;
          }
          Object.assign(entry, { lastBatchAt: Date.now(), status: 'done' });
          await persist(checkpoint, name);
          log('collection-done', { collectionName: name, handledDocs: entry.handledDocs });
          finish(() => resolve('done'));
          return;
        }
        Object.assign(entry, { lastBatchAt: Date.now(), status: 'error' });
        await persist(checkpoint, name);
        emit({ type: 'error', collectionName: name, error: status.error });
        finish(() => reject(new Error(`[Morvid] engine: collection ${name} emitted ERROR`)));
      };

      subscription = run.status$.subscribe((status) => {
        queue = queue.then(() => handle(status)).catch((err: unknown) => finish(() => reject(err)));
      });
      armWatchdog();
      const started = run.start(batchSize);
      runsInFlight.set(
        name,
        started.then(
          () => undefined,
          () => undefined,
        ),
      );
      started.then(
        async () => {
          // The final status may still be on its way; a run that had nothing to do publishes none.
          for (let i = 0; i < 50 && !settled; i++) {
            await queue;
            await new Promise((r) => setTimeout(r, 10));
          }
          if (!settled) finish(() => resolve('done'));
        },
        (err: unknown) => finish(() => reject(err)),
      );
    });
  }

  async function migrateCollection(
    collection: RxCollection,
    checkpoint: MigrationCheckpoint,
    runId: string,
    firstTombstones: Set<string>,
  ): Promise<PassEnd> {
    const name = collection.name;
    const version = collection.schema.version;
    const sourceVersions = options.sourceVersions ?? {};
    const existing = checkpoint.collections[name];
    if (existing?.status === 'done' && existing.targetVersion === version) {
      if (!(await collectionNeedsMigration(collection))) {
        log('collection-skip-done', { collectionName: name, targetVersion: version });
        return 'done';
      }
      log('skip-blocked-migration-needed', { collectionName: name, targetVersion: version });
    }
    log('collection-start', { collectionName: name });
    const entry: CheckpointCollection = existing ?? {
      sourceVersion: sourceVersions[name] ?? 0,
      targetVersion: version,
      handledDocs: 0,
      totalDocs: 0,
      lastBatchAt: Date.now(),
      status: 'pending',
    };
    checkpoint.collections[name] = entry;
    entry.status = 'running';
    let passes = 0;
    let tombstones = firstTombstones;
    for (let pass = 0; pass <= version && (await collectionNeedsMigration(collection)); pass++) {
      if (pass > 0) {
        const present = await previousVersionsPresent(collection);
        if (present.length > 0) {
          const [outcome] = await sanitizeCollections(db, [name], { [name]: present[0] });
          tombstones = outcome?.tombstonedIds ?? new Set();
        }
      }
      passes += 1;
      const statusKey = [name, 'v', version, 'drain', runId, pass].join('-');
      if ((await runPass(collection, statusKey, checkpoint, entry, tombstones)) === 'cancelled') return 'cancelled';
    }
    if (await collectionNeedsMigration(collection)) {
      const error = new Error(`[Morvid] engine: collection ${name} still needs migration after ${passes} drain passes (bound exhausted)`);
      emit({ type: 'error', collectionName: name, error });
      throw error;
    }
    return 'done';
  }

  async function run(): Promise<void> {
    const backup = options.backup;
    if (!backup?.sha256 || (await listCatalogEntries()).length === 0) throw new Error(NO_VERIFIED_BACKUP);
    log('start', { collections: names.length, batchSize, backupSha: backup.sha256.slice(0, 8) });
    let checkpoint = options.checkpoint ?? null;
    if (!checkpoint) {
      try {
        checkpoint = await readCheckpoint();
      } catch (err) {
        log('checkpoint-read-failed', { error: errorMessage(err) });
      }
    }
    checkpoint ??= newCheckpoint(backup, appVersion);

    for (const name of names) {
      const earlier = runsInFlight.get(name);
      if (earlier) {
        log('await-detached-migration', { collectionName: name });
        await earlier;
      }
    }
    const outcomes = await sanitizeCollections(db, names, options.sourceVersions ?? {});
    const tombstonesOf = new Map(outcomes.map((o) => [o.collectionName, o.tombstonedIds]));
    const runId = `${Date.now()}-${randomBase36(8)}`;
    const collections = db.collections as Record<string, RxCollection | undefined>;
    for (const name of names) {
      const collection = collections[name];
      if (!collection) throw new Error(`[Morvid] engine: unknown collection: ${name}`);
      const end = await migrateCollection(collection, checkpoint, runId, tombstonesOf.get(name) ?? new Set());
      if (end === 'cancelled') return;
    }
    log('done');
    emit({ type: 'done' });
  }

  return {
    progress$: progress$.asObservable(),
    start() {
      if (pending) return pending;
      ended = false;
      cancelRequested = false;
      pending = run().finally(() => {
        ended = true;
        pending = null;
        settlePausePromise();
      });
      return pending;
    },
    pause() {
      if (!pending || ended) return Promise.resolve();
      pauseRequested = true;
      pausePromise ??= new Promise<void>((resolve) => {
        settlePause = resolve;
      });
      const promise = pausePromise;
      requestCheck?.();
      return promise;
    },
    resume() {
      pauseRequested = false;
      settlePausePromise();
      if (wakePaused) wakePaused('resume');
    },
    cancel() {
      cancelRequested = true;
      if (wakePaused) wakePaused('cancel');
      else requestCheck?.();
    },
  };
}
