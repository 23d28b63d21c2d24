/**
 * LAN sync as the rest of the web UI uses it. Screens, monitors, back-fill, pairing and restore
 * import from here; the modules behind it are free to move.
 *
 * The sync's life: `syncLife` (life.ts) is how the parts around the engine ask for a start, a
 * teardown, a re-sync or a promotion; owner.ts answers, and loading this index (or runtime.ts) sets
 * it up.
 *
 * Engine: `startLanSync` (serialised; resolves however the start ended, never rejects for hub or
 * storage failures, which end in `syncStatus` "error") and `cancelLanSync` (callable when idle);
 * `withLanSyncSuspended` runs a write burst (restore) with replication stopped and starts it again
 * afterwards, also when the burst throws. The engine's state is read through the accessors below,
 * never written from outside.
 *
 * Status: `syncStatus` and `syncImpediment` are observables with a current value (getValue()).
 */

export {
  cancelLanSync,
  handleDemotedPushRefusal,
  hasRestoreIncompleteMarker,
  resyncWiredReplications,
  startLanSync,
  withLanSyncSuspended,
  PULL_BATCH_SIZE,
  PUSH_BATCH_SIZE,
  RESTORE_INCOMPLETE_KEY,
} from './replication/engine';
export { syncLife, type LanSyncHandle, type PromoteOutcome, type SyncLife, type TeardownCaller, type TeardownOptions } from './life';
export {
  connectedHubNonce,
  currentTarget,
  isReplicating,
  nextTick,
  pass1Completions,
  pass1DoneCollections,
  wiredCount,
  wiredReplications,
  type HubCheckpoint,
  type LanSyncTarget,
  type UpdatedAtRange,
  type WiredReplication,
} from './replication/engineState';
export { hubGet, lanSyncPull, lanSyncPush, type PullArgs, type PullReply, type PushRowArg } from './replication/hubCommands';
export { fromHubForm, toHubForm } from './replication/hubForm';
export { legacyReplicationIdentifier, replicationIdentifier } from './replication/identifiers';
export { cleanupStaleReplicationMeta, type NonceInfo, type StaleMetaCleanupResult } from './replication/staleMeta';
export {
  clearImpediment,
  erroredCollections,
  hubUnarbitrated,
  noBackupHost,
  patchSyncStatus,
  raiseImpediment,
  recoverStatusLatch,
  setNoBackupHost,
  syncImpediment,
  syncStatus,
  type BatchProgress,
  type LatchSource,
  type SyncImpediment,
  type SyncState,
  type SyncStatus,
} from './status/syncStatus';
export { getPendingCount, isPending } from './status/pendingCount';
export { hostRole, type HostRole } from './hub/hostRole';
export { legActivitySnapshot, legsFlowingAt, logLeg, markLegActivity, type LegName } from './status/legs';
export { noteReadRefusal, type ReadRefusalSource, type RefusalErrorKey } from './status/refusals';
export { noteStorageClosed, storageClosedDetected } from './status/storageClosed';
export { readDemotion, readRefusal, type DemotionHint, type HubRefusal } from './status/hubErrors';
export { rehydrateConflictQueue, setConflictDatabase, wireSyncRuntime } from './runtime';
export {
  clearBackfillState,
  markBackfillComplete,
  readBackfillState,
  saveBackfillCursor,
  type BackfillCursor,
  type BackfillState,
} from './backfill/backfillState';
export { attemptJoinerReconnect } from './monitors/reconnect';
export { checkDemotedHub, confirmHubLoss, runPollTick } from './monitors/hubMonitors';
export { isHubHealthy, isLoopbackHub, lastHubContactAt, markHubContact } from './monitors/contact';
export { runElectionAttempt } from './monitors/election';
export { startHostLoopbackRetry, stopHostLoopbackRetry } from './monitors/hostLoopbackRetry';
export { startJoinerRetry, stopJoinerRetry } from './monitors/joinerRetry';
export { compareDigest, computeLocalDigest, type DigestComparison, type DigestEntry } from './convergence/digest';
export { awaitPendingVerifications, verifyConvergence } from './convergence/verify';
export { probeStates } from './convergence/probe';
export { ensureBackfillWatcher, restartBackfillWatcher, resyncDevice } from './backfill/watcher';
export { hydratePatient } from './hydration';
export { hostCapableDeviceIds, hostCapableRank, makePrimaryDevice, reapStaleDevices, touchDeviceLastSeen, upsertDevice } from './devices';
export type { HydrationReport, HydrationResult, HydrationStatus } from './hydration';
