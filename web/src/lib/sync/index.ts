/**
 * LAN sync as the rest of the web UI uses it. Screens, monitors, back-fill, pairing and restore
 * import from here; the modules behind it are free to move.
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
  type LanSyncHandle,
  type TeardownCaller,
  type TeardownOptions,
} from './replication/engine';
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
export {
  attemptJoinerReconnect,
  awaitPendingVerifications,
  checkDemotedHub,
  compareDigest,
  computeLocalDigest,
  confirmHubLoss,
  ensureBackfillWatcher,
  hostCapableDeviceIds,
  hostCapableRank,
  hydratePatient,
  isHubHealthy,
  isLoopbackHub,
  lastHubContactAt,
  makePrimaryDevice,
  markHubContact,
  probeStates,
  reapStaleDevices,
  restartBackfillWatcher,
  resyncDevice,
  runElectionAttempt,
  runPollTick,
  startHostLoopbackRetry,
  startJoinerRetry,
  stopHostLoopbackRetry,
  stopJoinerRetry,
  touchDeviceLastSeen,
  upsertDevice,
  verifyConvergence,
  type DigestComparison,
  type DigestEntry,
} from './neighbours';
export type { HydrationReport, HydrationResult, HydrationStatus } from './hydration';
