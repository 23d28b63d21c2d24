/**
 * The hub monitors, running from the end of every successful replication start to the next
 * teardown: the browser's online and offline events, a health ping every 10 to 15 s and, inside
 * the desktop shell, the poll tick every 10 s, which refreshes this device's presence, asks every
 * replication to pull (how other devices' changes arrive in the desktop shell) and notices a
 * restarted hub (another bootNonce) or one that stepped down (primary false). A lost hub is
 * confirmed through /status before anything is torn down.
 *
 * Every start and stop begins a new generation: an answer that comes back to a check of an earlier
 * one (the monitors were stopped, or started again for another target, while it waited for the
 * hub) is dropped, so a slow ping of a hub left behind never tears down the sync that replaced it.
 */

import type { ClinicDatabase } from '../../../db';
import { isDesktopShell } from '../../desktop';
import { logInfo, logWarn } from '../../log';
import { stopConvergenceProbe } from '../convergence/probe';
import { runRosterHeartbeat } from '../devices';
import { syncLife } from '../life';
import { connectedHubNonce, currentTarget, type LanSyncTarget } from '../replication/engineState';
import { hubGet } from '../replication/hubCommands';
import { startLiveHints, stopLiveHints } from '../liveHints';
import { legsFlowingAt } from '../status/legs';
import { patchSyncStatus, recoverStatusLatch, syncStatus } from '../status/syncStatus';
import { forgetSyncedHub, markHubContact, noteSyncedHub, syncedHub } from './contact';
import { joinerRetryTick } from './joinerRetry';
import { rediscoverAndReconnect } from './rediscovery';
import { drawInterval, monitorTimings } from './timings';

interface HubStatusReply {
  bootNonce?: unknown;
  primary?: unknown;
  deviceId?: unknown;
}

interface MonitorHandles {
  online: () => void;
  offline: () => void;
  healthTimer: ReturnType<typeof setInterval>;
  pollTimer: ReturnType<typeof setInterval> | null;
  onlineTimers: Set<ReturnType<typeof setTimeout>>;
}

let handles: MonitorHandles | null = null;
let generation = 0;

/** True while the checks of the given generation still count. */
export type StillCurrent = () => boolean;
const always: StillCurrent = () => true;

/** A check of the running generation; its answers are dropped once another one began. */
function currentGeneration(): StillCurrent {
  const mine = generation;
  return () => mine === generation;
}

function log(action: string, fields: Record<string, unknown> = {}): void {
  logInfo({ context: 'lan-sync', action, ...fields });
}

function warn(action: string, fields: Record<string, unknown> = {}): void {
  logWarn({ context: 'lan-sync', action, ...fields });
}

function withCurrentTarget(skipped: string, run: (target: LanSyncTarget) => void): void {
  const target = currentTarget();
  if (target) run(target);
  else log(skipped);
}

/** A hub that stepped down: tear down (keeping the first-pass state) and look for the primary. */
export async function checkDemotedHub(db: ClinicDatabase, clinicId: string, primary: unknown): Promise<boolean> {
  if (primary !== false) return false;
  warn('pull-only-joiner-detected-demoted-hub', { clinicId });
  await syncLife.stop('demoted-pull-only-repoint', { reason: 'pull-only-joiner-detected-demoted-hub', preservePass1State: true });
  void joinerRetryTick(db, clinicId);
  return true;
}

function dropped(check: string, baseUrl: string): void {
  log('monitor-answer-dropped', { check, baseUrl });
}

/** A loss signal (failed ping, browser back online): a false alarm, or rediscovery. */
export async function confirmHubLoss(target: LanSyncTarget, stillCurrent: StillCurrent = always): Promise<void> {
  const baseUrl = target.hubBaseUrl;
  let status: HubStatusReply | null = null;
  try {
    status = await hubGet<HubStatusReply>(baseUrl, '/status', target.clinicId);
  } catch {
    status = null;
  }
  if (!stillCurrent()) return dropped('loss-status', baseUrl);
  if (status) {
    noteSyncedHub(baseUrl, status);
    if (await checkDemotedHub(target.db, target.clinicId, status.primary)) return;
    if (status.bootNonce === connectedHubNonce()) {
      log('health-loss-false-alarm', { baseUrl });
      recoverStatusLatch('churn-brake-false-alarm', { clearErrored: true });
      return;
    }
    warn('health-loss-hub-restarted', { baseUrl });
  } else {
    warn('health-loss-confirmed', { baseUrl });
  }
  await rediscoverAndReconnect(target);
}

export async function runPollTick(target: LanSyncTarget, stillCurrent: StillCurrent = always): Promise<void> {
  const { db, hubBaseUrl: baseUrl, clinicId } = target;
  const wrote = 'devices' in db.collections ? await runRosterHeartbeat(db) : false;
  if (!stillCurrent()) return dropped('poll-heartbeat', baseUrl);
  syncLife.resync(wrote ? { skip: new Set(['devices']) } : {});
  const legsFlowing = legsFlowingAt(Date.now());
  if (syncStatus.getValue().legsFlowing !== legsFlowing) patchSyncStatus({ legsFlowing });
  let status: HubStatusReply;
  try {
    status = await hubGet<HubStatusReply>(baseUrl, '/status', clinicId);
  } catch {
    return; // the health ping reports losses
  }
  if (!stillCurrent()) return dropped('poll-status', baseUrl);
  noteSyncedHub(baseUrl, status);
  if (await checkDemotedHub(db, clinicId, status.primary)) return;
  if (status.bootNonce !== connectedHubNonce()) {
    warn('poll-hub-restart-detected', { baseUrl });
    withCurrentTarget('poll-restart-skipped-cancelled', (current) => void rediscoverAndReconnect(current));
  }
}

async function pingHealth(target: LanSyncTarget, stillCurrent: StillCurrent): Promise<void> {
  const baseUrl = target.hubBaseUrl;
  let reply: { status?: unknown } | null;
  try {
    reply = await hubGet<{ status?: unknown }>(baseUrl, '/health', target.clinicId);
  } catch {
    reply = null;
  }
  if (!stillCurrent()) return dropped('health', baseUrl);
  if (reply === null) {
    warn('health-ping-loss', { baseUrl });
    withCurrentTarget('health-loss-skipped-cancelled', (current) => void confirmHubLoss(current, stillCurrent));
  } else if (reply?.status === 'Migrating') {
    log('health-ping-migrating', { baseUrl });
  } else {
    markHubContact();
  }
}

/** The window's network events; absent where the page has no event target (unit tests in Node). */
function networkEvents(): Pick<Window, 'addEventListener' | 'removeEventListener'> | null {
  return typeof window !== 'undefined' && typeof window.addEventListener === 'function' ? window : null;
}

function stopMonitorHandles(): void {
  generation += 1;
  stopLiveHints();
  if (!handles) return;
  networkEvents()?.removeEventListener('online', handles.online);
  networkEvents()?.removeEventListener('offline', handles.offline);
  clearInterval(handles.healthTimer);
  if (handles.pollTimer) clearInterval(handles.pollTimer);
  for (const timer of handles.onlineTimers) clearTimeout(timer);
  handles = null;
}

export function startHubMonitors(target: LanSyncTarget): void {
  stopMonitorHandles();
  const stillCurrent = currentGeneration();
  markHubContact();
  // Another hub says who it is at the first poll tick; until then the chip names the followed host.
  if (syncedHub.getValue()?.hubBaseUrl !== target.hubBaseUrl) forgetSyncedHub();
  const timings = monitorTimings();
  const onlineTimers = new Set<ReturnType<typeof setTimeout>>();
  const online = () => {
    log('network-online-restart');
    const timer = setTimeout(() => {
      onlineTimers.delete(timer);
      withCurrentTarget('online-restart-skipped-cancelled', (current) => void confirmHubLoss(current, stillCurrent));
    }, Math.floor(Math.random() * timings.onlineDelaySpreadMs));
    onlineTimers.add(timer);
  };
  const offline = () => {
    warn('network-offline');
    patchSyncStatus({ state: 'offline' });
  };
  networkEvents()?.addEventListener('online', online);
  networkEvents()?.addEventListener('offline', offline);
  const healthTimer = setInterval(() => void pingHealth(target, stillCurrent), drawInterval(timings.healthPingBaseMs, timings.healthPingSpreadMs));
  let pollTimer: ReturnType<typeof setInterval> | null = null;
  if (isDesktopShell()) {
    let polling = false;
    pollTimer = setInterval(() => {
      // A tick that is still waiting for the hub is not doubled up.
      if (polling) return;
      polling = true;
      runPollTick(target, stillCurrent).finally(() => {
        polling = false;
      });
    }, timings.pollTickMs);
    // Changes of other devices arrive at once by the hub's change streams; the tick stays as the fallback.
    startLiveHints(target, syncLife.resync);
  }
  handles = { online, offline, healthTimer, pollTimer, onlineTimers };
}

/**
 * Removes the listeners and timers, drops the answers of checks still waiting for the hub, and
 * stops the convergence probe (clearing its verdicts).
 */
export function stopHubMonitors(): void {
  stopMonitorHandles();
  stopConvergenceProbe();
}
