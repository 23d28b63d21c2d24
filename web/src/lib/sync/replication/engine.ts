/**
 * The replication engine: binds the clinic database to one sync hub and keeps the twelve
 * replicated collections in step with it, one replication of the database's checkpointed
 * replication facility per collection, wired configuration first. Pulls and pushes move at most
 * 10 documents per native command; each replication stays live, and the poll tick of the hub
 * monitors asks it to re-sync (resyncWiredReplications).
 *
 * Starts are serialised; a teardown (cancelLanSync) may arrive at any time, also while a start is
 * still waiting for the hub: the start then gives up at its next step and cancels whatever it had
 * wired, so no replication outlives the teardown that should have ended it.
 *
 * Module boundaries: engineState.ts holds the state the monitors, convergence and back-fill read;
 * handlers.ts the pull and push handlers; schemaCheck.ts the version comparison; staleMeta.ts the
 * checkpoint clean-up; ../status/* what the engine publishes. The engine starts and stops the
 * monitors, the convergence probe, the back-fill counts, hydration and the roster's clock itself;
 * they ask it back for a start, a teardown or a re-sync only through ../life.ts (../owner.ts
 * answers).
 */

import { filter, take, type Subscription } from 'rxjs';
import type { RxCollection, RxStorageInstanceReplicationState } from 'rxdb';
import { replicateRxCollection } from 'rxdb/plugins/replication';
import { hubSchemaVersions, schemaMismatch, schemaRole, setHlcClockOffset, type ClinicDatabase } from '../../../db';
import { hasLeftClinic } from '../../identity/leftClinicMarker';
import { logInfo } from '../../log';
import { WIRING_ORDER } from '../collections';
import { isHubEndpoint, saveLanHost } from '../lanHostStore';
import { clearBackfillCounts } from '../backfill/counts';
import { startConvergenceProbe } from '../convergence/probe';
import { resetReapingClock } from '../devices';
import { resetHydrationQueue } from '../hydration';
import type { LanSyncHandle, ResyncOptions, TeardownCaller, TeardownOptions } from '../life';
import { stopHostLoopbackRetry } from '../monitors/hostLoopbackRetry';
import { startHubMonitors, stopHubMonitors } from '../monitors/hubMonitors';
import { joinerRetryTick, stopJoinerRetry } from '../monitors/joinerRetry';
import { errorText, readDemotionDeep, readRefusalDeep, summarizeReplicationError, summaryText, underlyingError, type DemotionHint } from '../status/hubErrors';
import { clearLegActivity, legsFlowingAt, logLeg, markLegActivity } from '../status/legs';
import { settlePendingWrite } from '../status/pendingCount';
import { classifyRefusal } from '../status/refusals';
import { noteStorageClosed, storageClosedDetected } from '../status/storageClosed';
import {
  EMPTY_BATCH_PROGRESS,
  clearImpediment,
  erroredCollections,
  recoverStatusLatch,
  replaceSyncStatus,
  setHubUnarbitrated,
  syncStatus,
  type SyncStatus,
} from '../status/syncStatus';
import { engine, nextTick, type LanSyncTarget, type WiredReplication } from './engineState';
import { PullBackpressure, teardowns } from './backpressure';
import { makePullHandler, makePushHandler, type HandlerScope } from './handlers';
import { guardPulledWrites, PulledWriteGuard } from './writeGuard';
import { replicationTimings } from './timings';
import { hubGet } from './hubCommands';
import { replicationIdentifier } from './identifiers';
import { cleanupStaleReplicationMeta } from './staleMeta';
import { prepareInstanceStorage } from './bases';
import type { MetaStorage } from './metaRows';
import { editRecordsOf, unite } from './ownEdits';
import { setKnownValuesLookup } from '../conflicts/earlierValues';
import { reseedInstance, type ReseedScope } from './reseed';
import { planFirstSync, runFirstSync, type FirstSyncPlan } from './firstSync';

export type { LanSyncHandle, TeardownCaller, TeardownOptions };

export const PULL_BATCH_SIZE = 10;
export const PUSH_BATCH_SIZE = 10;
const STATUS_ATTEMPTS = 3;
const STATUS_RETRY_PAUSE_MS = 500;

export const RESTORE_INCOMPLETE_KEY = 'morvid.restore.incomplete';
export const STORAGE_CLOSED_ABORT = 'lan-sync aborted: storage connection is closed (restart required)';
export const STORAGE_CLOSED_DURING_SETUP = 'lan-sync aborted: storage closed during setup (restart required)';
export const NOTHING_WIRED = 'lan-sync aborted: no collections could be wired (storage unavailable)';

let inFlightStart: Promise<LanSyncHandle> | null = null;
let inFlightTeardown: Promise<void> | null = null;
const subscriptions = new Map<string, Subscription[]>();

function log(action: string, fields: Record<string, unknown> = {}): void {
  logInfo({ context: 'lan-sync', action, ...fields });
}

/** A restore that did not finish leaves this marker; replication must not spread a half-restored database. */
export function hasRestoreIncompleteMarker(): boolean {
  try {
    return localStorage.getItem(RESTORE_INCOMPLETE_KEY) !== null;
  } catch {
    return false;
  }
}

function handle(reason: string): LanSyncHandle {
  return { cancel: () => cancelLanSync('handle', { reason }) };
}

const sleep = (ms: number) => new Promise((resolve) => setTimeout(resolve, ms));

function finiteNumber(value: unknown): number | undefined {
  return typeof value === 'number' && Number.isFinite(value) ? value : undefined;
}

// ---- start ----

/** Starts replication to a hub, one start at a time; resolves when the start has finished, however it ended. */
export async function startLanSync(db: ClinicDatabase, hubBaseUrl: string, clinicId: string): Promise<LanSyncHandle> {
  while (inFlightStart) {
    log('start-serialized-behind-in-flight', { hubBaseUrl });
    await inFlightStart.catch(() => undefined);
  }
  const run = doStartLanSync(db, hubBaseUrl, clinicId);
  inFlightStart = run;
  try {
    return await run;
  } finally {
    if (inFlightStart === run) inFlightStart = null;
  }
}

interface HubStatusReply {
  bootNonce?: unknown;
  primary?: unknown;
  causalityGuard?: unknown;
  serverTimeMs?: unknown;
}

/** Reads /status up to three times; the reply's nonce, or null when the hub never answered. */
async function readHubStatus(hubBaseUrl: string, clinicId: string, stillCurrent: () => boolean): Promise<{ answered: boolean; nonce: string | null }> {
  for (let attempt = 0; attempt < STATUS_ATTEMPTS; attempt++) {
    try {
      const status = await hubGet<HubStatusReply>(hubBaseUrl, '/status', clinicId);
      if (!stillCurrent()) return { answered: false, nonce: null };
      const nonce = typeof status?.bootNonce === 'string' ? status.bootNonce : null;
      log('hub-boot-nonce-resolved', { hasNonce: nonce !== null });
      if (status?.primary === false) log('connect-time-status-reports-non-primary', { hubBaseUrl });
      setHubUnarbitrated(status?.causalityGuard !== true);
      const serverTime = finiteNumber(status?.serverTimeMs);
      if (serverTime !== undefined) setHlcClockOffset(serverTime - Date.now());
      return { answered: true, nonce };
    } catch {
      log('hub-boot-nonce-unknown', { reason: 'status-fetch-error', attempt });
      if (attempt < STATUS_ATTEMPTS - 1) await sleep(STATUS_RETRY_PAUSE_MS);
      if (!stillCurrent()) return { answered: false, nonce: null };
    }
  }
  return { answered: false, nonce: null };
}

function forcedNonce(): string {
  return `unknown-${Date.now()}-${Math.random().toString(36).slice(2)}`;
}

function wireCollection(
  target: LanSyncTarget,
  name: string,
  collection: RxCollection,
  nonce: string,
  liveNonce: string | null,
  generation: number,
  seedPending: boolean,
  firstSync: FirstSyncPlan | null = null,
): WiredReplication {
  // The facility starts asynchronously: its first pull comes after `replication` is assigned.
  let replication: WiredReplication | undefined;
  const writes = new PullBackpressure({
    persisted: () => replication?.internalReplicationState?.lastCheckpointDoc.down?.checkpointData,
    stopped: () => replication?.isStopped() ?? false,
  });
  // After a failed pulled write the run ends with empty pages; a re-sync pulls the pages again. It
  // is asked for again until a run has started from the persisted checkpoint (a re-sync that comes
  // while the failed run still pulls is dropped by the facility).
  let retrying = false;
  const retry = () => {
    retrying = true;
    setTimeout(() => {
      retrying = false;
      if (engine.generation !== generation || !replication || replication.isStopped() || guard.failed() === null) return;
      replication.reSync();
      retry();
    }, replicationTimings().resyncAfterFailedWriteMs);
  };
  const guard: PulledWriteGuard = new PulledWriteGuard(
    () => replication?.internalReplicationState?.downstreamBulkWriteFlag,
    () => {
      log('pull-held-after-failed-write', { collection: name, error: guard.failed(), resyncInMs: replicationTimings().resyncAfterFailedWriteMs });
      if (!retrying) retry();
    },
  );
  const reseed: ReseedScope = {
    target,
    name,
    collection,
    get replication() {
      return replication!;
    },
    current: () => engine.generation === generation && replication !== undefined && !replication.isStopped(),
  };
  const scope: HandlerScope = {
    target,
    name,
    collection,
    generation,
    hubNonce: liveNonce,
    writes,
    guard,
    state: () => replication?.internalReplicationState as RxStorageInstanceReplicationState<Record<string, unknown>> | undefined,
  };
  replication = replicateRxCollection<Record<string, unknown>, { id: string; updatedAt: number; seq: number }>({
    replicationIdentifier: replicationIdentifier(target.clinicId, name, nonce),
    collection: collection as RxCollection<Record<string, unknown>>,
    deletedField: '_deleted',
    live: true,
    retryTime: replicationTimings().retryBaseMs + Math.floor(Math.random() * replicationTimings().retrySpreadMs),
    waitForLeadership: false,
    // After a first sync, from the checkpoint it ends at (firstSync.ts).
    autoStart: firstSync === null,
    // A hidden window (closed to the tray) keeps syncing.
    toggleOnDocumentVisible: false,
    pull: { batchSize: PULL_BATCH_SIZE, handler: makePullHandler(scope) },
    push: { batchSize: PUSH_BATCH_SIZE, handler: makePushHandler(scope) },
  });
  // The values this device's fields held before its edits, for the merge.
  setKnownValuesLookup(name, async (documentId) => {
    const meta = replication?.internalReplicationState?.input.metaInstance as unknown as MetaStorage | undefined;
    if (!meta || engine.generation !== generation) return undefined;
    const record = (await editRecordsOf(meta, [documentId])).get(documentId)?.record;
    return record && { carried: unite(record.carriedOwn, record.carried), carriedBaseHlc: record.carriedBaseHlc, current: unite(record.own, record.seen) };
  });
  const unguard = guardPulledWrites(collection, guard);
  void replication.canceled$.pipe(filter(Boolean), take(1)).forEach(unguard);
  const primaryPath = collection.schema.primaryPath as string;
  subscriptions.set(name, [
    replication.error$.subscribe((err) => onReplicationError(target, name, generation, err)),
    // A refused row whose merge settled on the hub's own copy has nothing left to send.
    replication.conflict$.subscribe(({ input, output }) => {
      if (sameDocState(output as Record<string, unknown>, input.realMasterState as Record<string, unknown>)) {
        const sent = input.newDocumentState as Record<string, unknown>;
        settlePendingWrite(name, sent[primaryPath], typeof sent.hlc === 'string' ? sent.hlc : undefined);
      }
    }),
  ]);
  if (firstSync) {
    void runFirstSync({ target, name, collection, current: reseed.current }, firstSync).then(() => {
      if (reseed.current()) void replication!.start().catch(() => undefined);
    });
  }
  if (seedPending) {
    const seeding = reseedInstance(reseed).catch((err: unknown) => log('reseed-error', { collection: name, error: errorText(err) }));
    engine.reseeds.add(seeding);
    void seeding.finally(() => engine.reseeds.delete(seeding));
  }
  return replication;
}

const BOOKKEEPING = new Set(['_meta', '_rev', '_attachments']);
function sameDocState(a: Record<string, unknown>, b: Record<string, unknown>): boolean {
  const strip = (d: Record<string, unknown>) => Object.fromEntries(Object.entries(d).filter(([k]) => !BOOKKEEPING.has(k)));
  return JSON.stringify(strip(a)) === JSON.stringify(strip(b));
}

/** Cancels what an abandoned start had wired and leaves everything else as the teardown left it. */
async function abandonStart(hubBaseUrl: string, created: Map<string, WiredReplication>): Promise<LanSyncHandle> {
  log('start-abandoned-after-teardown', { hubBaseUrl, collections: created.size });
  await Promise.all(
    [...created].map(async ([name, replication]) => {
      if (engine.wired.get(name) === replication) {
        engine.wired.delete(name);
        dropSubscriptions(name);
      }
      await replication.cancel().catch((err: unknown) => log('cancel-error', { error: errorText(err) }));
    }),
  );
  return handle('handle-do-start-lan-sync-return');
}

async function doStartLanSync(db: ClinicDatabase, hubBaseUrl: string, clinicId: string): Promise<LanSyncHandle> {
  if (inFlightTeardown) await inFlightTeardown;
  if (engine.suspended) {
    log('start-blocked-suspended', { hubBaseUrl });
    return handle('handle-start-blocked-suspended');
  }
  if (hasRestoreIncompleteMarker()) {
    log('start-blocked-restore-incomplete', { hubBaseUrl });
    return handle('handle-start-blocked-restore-incomplete');
  }
  if (hasLeftClinic()) {
    log('start-blocked-left-clinic', { hubBaseUrl });
    return handle('handle-start-blocked-left-clinic');
  }
  if (engine.wired.size > 0) {
    const previous = engine.target?.hubBaseUrl;
    if (previous === hubBaseUrl) {
      log('already-active', { skip: true, hubBaseUrl });
      recoverStatusLatch('already-active-guard', { clearErrored: true });
      return handle('handle-already-active');
    }
    log('restart-different-hub', { prevHubBaseUrl: previous, hubBaseUrl });
    await cancelLanSync('restart-different-hub-repoint', { reason: 'restart-different-hub', preservePass1State: true });
  }

  const generation = engine.generation;
  const stillCurrent = () => engine.generation === generation;
  const created = new Map<string, WiredReplication>();
  const target: LanSyncTarget = { db, hubBaseUrl, clinicId };
  engine.target = target;
  replaceSyncStatus({ state: 'connecting', collections: 0, batchProgress: EMPTY_BATCH_PROGRESS, deviceCount: 0 });
  engine.pass1Progress.clear();

  const status = await readHubStatus(hubBaseUrl, clinicId, stillCurrent);
  if (!stillCurrent()) return abandonStart(hubBaseUrl, created);
  // A hub that did not answer has not said its version: the banner of an older hub waits for one
  // that answered without the causality guard.
  if (!status.answered) log('hub-boot-nonce-forced-reset', { reason: 'status-unreachable-after-3-attempts' });
  // Without a nonce the checkpoint storages cannot be told apart: nothing is cleaned up, and the
  // first /status that answers later makes the monitors reconnect cleanly.
  const liveNonce = status.nonce;
  const nonce = liveNonce ?? forcedNonce();
  engine.connectedHubNonce = nonce;
  engine.namedHubNonce = liveNonce;
  log('start', { clinicId, hubBaseUrl, collections: WIRING_ORDER.length });

  try {
    if (storageClosedDetected()) throw new Error(STORAGE_CLOSED_ABORT);
    const collections = db.collections as Record<string, RxCollection | undefined>;
    for (const name of WIRING_ORDER) {
      const collection = collections[name];
      if (!collection) {
        log('collection-not-found', { collectionName: name });
        continue;
      }
      markLegActivity(name);
      // Bases first: the clean-up that follows may remove the storages they are carried from. A
      // hub that named no instance (its /status unanswered, as a hub just started on a loaded
      // computer) gets a storage of its own too, with the bases: wired without them, every edit
      // made here while it was away would meet the other devices' copies in a merge without a base.
      const prepared = await prepareInstanceStorage(db, clinicId, collection, nonce);
      if (!stillCurrent()) return abandonStart(hubBaseUrl, created);
      await cleanupStaleReplicationMeta(db, clinicId, name, liveNonce ? { kind: 'live', bootNonce: liveNonce } : { kind: 'unknown' });
      if (!stillCurrent()) return abandonStart(hubBaseUrl, created);
      let total = 0;
      try {
        total = finiteNumber((await hubGet<{ count?: unknown }>(hubBaseUrl, `/${name}/count`, clinicId))?.count) ?? 0;
      } catch (err) {
        log('count-fetch-error', { collection: name, error: errorText(err) });
      }
      if (!stillCurrent()) return abandonStart(hubBaseUrl, created);
      // The total grows by each collection's count (one collection's count alone would make the
      // progress of a first sync jump back and forth); what earlier collections pulled stays counted.
      // A collection whose first pass is behind it brings nothing the progress would wait for.
      const counted = engine.pass1DoneCollections.has(name) ? 0 : total;
      engine.pass1Progress.set(name, { counted, pulled: 0 });
      const progress = syncStatus.getValue().batchProgress;
      syncStatus.next({ ...syncStatus.getValue(), batchProgress: { synced: progress.synced, total: progress.total + counted, collection: name } });
      log('count-fetched', { collection: name, total });
      const firstSync = prepared.seedPending ? null : await planFirstSync(db, collection, replicationIdentifier(clinicId, name, nonce), total);
      if (!stillCurrent()) return abandonStart(hubBaseUrl, created);
      const replication = wireCollection(target, name, collection, nonce, liveNonce, generation, prepared.seedPending, firstSync);
      created.set(name, replication);
      engine.wired.set(name, replication);
    }
    if (storageClosedDetected()) throw new Error(STORAGE_CLOSED_DURING_SETUP);
    if (engine.wired.size === 0) {
      console.error('[Morvid]', { context: 'lan-sync', action: 'storage-closed-detected', reason: 'no-collections-wired', candidates: WIRING_ORDER.length });
      throw new Error(NOTHING_WIRED);
    }
    const wiringStatus = syncStatus.getValue();
    const { batchProgress, deviceCount } = wiringStatus;
    replaceSyncStatus({ state: 'syncing', collections: engine.wired.size, batchProgress, deviceCount });
    // A collection that already failed while the others were being wired keeps the status in error.
    if (erroredCollections.size > 0 && wiringStatus.state === 'error') {
      const { error, errorKey, legsFlowing } = wiringStatus;
      syncStatus.next({ ...syncStatus.getValue(), state: 'error', error, ...(errorKey ? { errorKey } : {}), legsFlowing });
    }
    log('started', { collections: engine.wired.size });
    startHubMonitors(target);
    startConvergenceProbe({ db, hubBaseUrl, clinicId, collections: [...engine.wired.keys()] });
  } catch (err) {
    if (!stillCurrent()) return abandonStart(hubBaseUrl, created);
    const message = err instanceof Error && err.message ? err.message : 'Unknown LAN sync error';
    log('start-failed', { error: message });
    if (storageClosedDetected()) {
      await cancelLanSync('start-failure-terminal', { reason: 'start-failed-terminal-dead-storage' });
    } else {
      await cancelLanSync('start-failure-rollback', { reason: 'start-failed-rollback' });
    }
    syncStatus.next({ ...syncStatus.getValue(), state: 'error', error: message, collections: 0 });
  }
  return handle('handle-do-start-lan-sync-return');
}

// ---- errors of running replications ----

/** Only dotted IPv4 addresses and ports 1 to 65535 from a hub's hint become a last-known hub. */
function isUsableHint(hint: DemotionHint): hint is Required<DemotionHint> {
  return Boolean(hint.deviceId) && isHubEndpoint(hint.ip, hint.port);
}

/** A demoted hub refused a push: remember the primary it names, tear down, reconnect to it. */
export async function handleDemotedPushRefusal(db: ClinicDatabase, clinicId: string, hint: DemotionHint | null): Promise<void> {
  log('push-refused-demoted', { clinicId, hintDeviceId: hint?.deviceId ?? null });
  if (hint && isUsableHint(hint)) {
    saveLanHost({ deviceId: hint.deviceId, clinicId, ip: hint.ip, port: hint.port, lastSeen: Date.now() });
  }
  await cancelLanSync('demoted-push-refusal-repoint', { reason: 'push-refused-by-demoted-hub', preservePass1State: true });
  joinerRetryTick(db, clinicId);
}

function onReplicationError(target: LanSyncTarget, name: string, generation: number, error: unknown): void {
  if (engine.generation !== generation) return;
  const cause = underlyingError(error);
  noteStorageClosed(error, `replication:${name}`, name);
  if (cause !== undefined) noteStorageClosed(cause, `replication-cause:${name}`, name);
  // By codes and ids only: the facility's errors carry documents in their parameters.
  const summary = summarizeReplicationError(error);
  const message = summaryText(summary);
  log('replication-error', { collection: name, ...summary });
  erroredCollections.add(name);
  const refusal = readRefusalDeep(error);
  const { errorKey: _previous, ...rest } = syncStatus.getValue();
  const next: SyncStatus = { ...rest, state: 'error', error: message, legsFlowing: legsFlowingAt(Date.now()) };
  if (refusal) {
    const key = classifyRefusal(refusal);
    if (key) next.errorKey = key;
  }
  syncStatus.next(next);
  const demotion = readDemotionDeep(error);
  if (demotion) void handleDemotedPushRefusal(target.db, target.clinicId, demotion);
}

// ---- teardown ----

function dropSubscriptions(name: string): void {
  for (const sub of subscriptions.get(name) ?? []) sub.unsubscribe();
  subscriptions.delete(name);
  owedResyncs.delete(name);
}

/** Stops every replication and returns the engine to idle; callable when idle. */
export async function cancelLanSync(caller: TeardownCaller, options: TeardownOptions = {}): Promise<void> {
  engine.generation += 1;
  teardowns.next();
  const wired = [...engine.wired];
  log('teardown', { caller, reason: options.reason ?? 'unspecified', collectionCount: wired.length });
  stopHubMonitors();
  engine.target = null;
  resetReapingClock();
  if (caller !== 'start-failure-rollback') stopJoinerRetry();
  stopHostLoopbackRetry();
  for (const name of [...subscriptions.keys()]) dropSubscriptions(name);
  erroredCollections.clear();
  clearLegActivity();
  if (caller !== 'suspend-wrapper') {
    schemaMismatch.next(false);
    schemaRole.next('equal');
    hubSchemaVersions.next(null);
    clearImpediment('needs-update');
  }
  if (!options.preservePass1State) {
    engine.pass1DoneCollections.clear();
    engine.pass1Ranges.clear();
  }
  engine.drainRuns.clear();
  clearBackfillCounts();
  resetHydrationQueue();
  for (const [name, replication] of wired) if (engine.wired.get(name) === replication) engine.wired.delete(name);
  const cancelling = Promise.all(
    wired.map(([, replication]) =>
      replication.cancel().catch((err: unknown) => {
        noteStorageClosed(err, 'cancelLanSync');
        log('cancel-error', { error: errorText(err) });
      }),
    ),
  ).then(() => undefined);
  inFlightTeardown = cancelling;
  try {
    await cancelling;
  } finally {
    if (inFlightTeardown === cancelling) inFlightTeardown = null;
  }
  replaceSyncStatus({ state: 'idle', collections: 0, batchProgress: EMPTY_BATCH_PROGRESS, deviceCount: 0 });
}

/** Runs a write burst (a restore) with replication stopped, and starts it again afterwards. */
export async function withLanSyncSuspended<T>(operation: () => Promise<T>): Promise<T> {
  if (engine.suspended) return operation();
  const remembered = engine.target;
  engine.suspended = true;
  if (remembered) await cancelLanSync('suspend-wrapper', { reason: 'suspend-for-write-burst' });
  try {
    return await operation();
  } finally {
    engine.suspended = false;
    if (remembered) {
      try {
        await startLanSync(remembered.db, remembered.hubBaseUrl, remembered.clinicId);
      } catch (err) {
        log('suspend-resume-failed', { hubBaseUrl: remembered.hubBaseUrl, error: errorText(err) });
      }
    }
  }
}

/**
 * Asks every wired replication to pull from its last checkpoint (the poll tick, and the re-sync
 * after a reconnect); the skipped ones are listed in the leg log.
 */
export function resyncWiredReplications(options: ResyncOptions = {}): void {
  const tick = nextTick();
  const resynced: string[] = [];
  const skipped: string[] = [];
  for (const [name, replication] of engine.wired) {
    if (options.skip?.has(name)) {
      skipped.push(name);
      continue;
    }
    reSyncAfterRun(name, replication);
    resynced.push(name);
  }
  logLeg('resync-tick', { tick, ...(options.source ? { source: options.source } : {}), resynced, skipped }, options.source === 'hint' ? 'debug' : 'info');
}

/** Collections whose re-sync waits for the end of the pull run under way. */
const owedResyncs = new Set<string>();

/**
 * Re-syncs the replication now, or once the pull run under way has ended. A run already pulls from
 * the last checkpoint, and the facility drops a re-sync that comes during it for its pulls; its
 * push side, though, would scan again every document written since its own checkpoint, 10 at a
 * time with a checkpoint write each, and keep chasing the run's writes until it caught up (during a
 * first sync, most of the pulled documents read back and compared once more).
 */
function reSyncAfterRun(name: string, replication: WiredReplication): void {
  const pulling = replication.internalReplicationState?.events.active.down;
  if (!pulling?.getValue()) {
    replication.reSync();
    return;
  }
  if (owedResyncs.has(name)) return;
  owedResyncs.add(name);
  const generation = engine.generation;
  const sub = pulling.pipe(filter((active) => !active), take(1)).subscribe(() => {
    owedResyncs.delete(name);
    if (engine.generation === generation && engine.wired.get(name) === replication && !replication.isStopped()) replication.reSync();
  });
  subscriptions.get(name)?.push(sub);
}
