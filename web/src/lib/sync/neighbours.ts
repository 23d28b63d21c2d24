/**
 * The parts of LAN sync that the replication engine and the runtime wiring call but that live in
 * modules of their own: the hub monitors and reconnect (health ping, poll tick, joiner and host
 * loopback retries), the convergence probe and first-pass verification, the history back-fill and
 * patient hydration, and the device roster (its reaping clock, the primary mark, presence).
 * Each entry is re-exported from its own module, so the engine's calls stay where they are; an entry
 * still inert here waits for its module to be built.
 */

// ---- hub monitors and reconnect ----

export { isHubHealthy, isLoopbackHub, lastHubContactAt, markHubContact } from './monitors/contact';
export { checkDemotedHub, confirmHubLoss, runPollTick, startHubMonitors, stopHubMonitors } from './monitors/hubMonitors';
export { attemptJoinerReconnect, resyncAfterReconnect } from './monitors/reconnect';
export { rediscoverAndReconnect } from './monitors/rediscovery';
export { armJoinerRetry, joinerRetryTick, runJoinerRetryAttempt, startJoinerRetry, stopJoinerRetry } from './monitors/joinerRetry';
export { recordElectionVerdict, runElectionAttempt, type ElectionVerdict } from './monitors/election';
export { hostLoopbackRetryTick, runHostLoopbackAttempt, startHostLoopbackRetry, stopHostLoopbackRetry } from './monitors/hostLoopbackRetry';
export { monitorTimings, setMonitorTimings, type MonitorTimings } from './monitors/timings';

// ---- convergence ----

export { compareDigest, computeLocalDigest, readLocalDigestEntries, type DigestComparison, type DigestEntry } from './convergence/digest';
export { awaitPendingVerifications, verifyConvergence, type VerifyOptions } from './convergence/verify';
export { probeStates, startConvergenceProbe, type ConvergenceProbeOptions } from './convergence/probe';

// ---- back-fill, hydration, roster ----

export { clearBackfillCounts } from './backfill/counts';
export { backfillStep, runBackfillLoop } from './backfill/step';
export { ensureBackfillWatcher, restartBackfillWatcher, resyncDevice, startBackfillWatcher } from './backfill/watcher';
export { hydratePatient, resetHydrationQueue } from './hydration';
export {
  hostCapableDeviceIds,
  hostCapableRank,
  makePrimaryDevice,
  reapStaleDevices,
  resetReapingClock,
  runRosterHeartbeat,
  touchDeviceLastSeen,
  upsertDevice,
} from './devices';
