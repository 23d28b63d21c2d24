/**
 * The hub monitors, running from the end of every successful replication start to the next
 * teardown: the browser's online and offline events, a health ping every 10 to 15 s and, inside
 * the desktop shell, the poll tick every 10 s, which refreshes this device's presence, asks every
 * replication to pull (how other devices' changes arrive in the desktop shell) and notices a
 * restarted hub (another bootNonce) or one that stepped down (primary false). A lost hub is
 * confirmed through /status before anything is torn down.
 */

import type { ClinicDatabase } from '../../../db';
import { isDesktopShell } from '../../desktop';
import { logInfo } from '../../log';
import { stopConvergenceProbe } from '../convergence/probe';
import { runRosterHeartbeat } from '../devices';
import { cancelLanSync, resyncWiredReplications } from '../replication/engine';
import { connectedHubNonce, currentTarget, type LanSyncTarget } from '../replication/engineState';
import { hubGet } from '../replication/hubCommands';
import { legsFlowingAt } from '../status/legs';
import { patchSyncStatus, recoverStatusLatch, syncStatus } from '../status/syncStatus';
import { markHubContact } from './contact';
import { joinerRetryTick } from './joinerRetry';
import { rediscoverAndReconnect } from './rediscovery';
import { drawInterval, monitorTimings } from './timings';

interface HubStatusReply {
  bootNonce?: unknown;
  primary?: unknown;
}

interface MonitorHandles {
  online: () => void;
  offline: () => void;
  healthTimer: ReturnType<typeof setInterval>;
  pollTimer: ReturnType<typeof setInterval> | null;
}

let handles: MonitorHandles | null = null;
let polling = false;

function log(action: string, fields: Record<string, unknown> = {}): void {
  logInfo({ context: 'lan-sync', action, ...fields });
}

function withCurrentTarget(skipped: string, run: (target: LanSyncTarget) => void): void {
  const target = currentTarget();
  if (target) run(target);
  else log(skipped);
}

/** A hub that stepped down: tear down (keeping the first-pass state) and look for the primary. */
export async function checkDemotedHub(db: ClinicDatabase, clinicId: string, primary: unknown): Promise<boolean> {
  if (primary !== false) return false;
  log('pull-only-joiner-detected-demoted-hub', { clinicId });
  await cancelLanSync('demoted-pull-only-repoint', { reason: 'pull-only-joiner-detected-demoted-hub', preservePass1State: true });
  void joinerRetryTick(db, clinicId);
  return true;
}

/** A loss signal (failed ping, browser back online): a false alarm, or rediscovery. */
export async function confirmHubLoss(target: LanSyncTarget): Promise<void> {
  const baseUrl = target.hubBaseUrl;
  let status: HubStatusReply | null = null;
  try {
    status = await hubGet<HubStatusReply>(baseUrl, '/status', target.clinicId);
  } catch {
    status = null;
  }
  if (status) {
    if (await checkDemotedHub(target.db, target.clinicId, status.primary)) return;
    if (status.bootNonce === connectedHubNonce()) {
      log('health-loss-false-alarm', { baseUrl });
      recoverStatusLatch('churn-brake-false-alarm', { clearErrored: true });
      return;
    }
    log('health-loss-hub-restarted', { baseUrl });
  } else {
    log('health-loss-confirmed', { baseUrl });
  }
  await rediscoverAndReconnect(target);
}

export async function runPollTick(target: LanSyncTarget): Promise<void> {
  const { db, hubBaseUrl: baseUrl, clinicId } = target;
  const wrote = 'devices' in db.collections ? await runRosterHeartbeat(db) : false;
  resyncWiredReplications(wrote ? { skip: new Set(['devices']) } : {});
  const legsFlowing = legsFlowingAt(Date.now());
  if (syncStatus.getValue().legsFlowing !== legsFlowing) patchSyncStatus({ legsFlowing });
  let status: HubStatusReply;
  try {
    status = await hubGet<HubStatusReply>(baseUrl, '/status', clinicId);
  } catch {
    return; // the health ping reports losses
  }
  if (await checkDemotedHub(db, clinicId, status.primary)) return;
  if (status.bootNonce !== connectedHubNonce()) {
    log('poll-hub-restart-detected', { baseUrl });
    withCurrentTarget('poll-restart-skipped-cancelled', (current) => void rediscoverAndReconnect(current));
  }
}

async function pingHealth(target: LanSyncTarget): Promise<void> {
  const baseUrl = target.hubBaseUrl;
  try {
    const reply = await hubGet<{ status?: unknown }>(baseUrl, '/health', target.clinicId);
    if (reply?.status === 'Migrating') log('health-ping-migrating', { baseUrl });
    else markHubContact();
  } catch {
    log('health-ping-loss', { baseUrl });
    withCurrentTarget('health-loss-skipped-cancelled', (current) => void confirmHubLoss(current));
  }
}

/** The window's network events; absent where the page has no event target (unit tests in Node). */
function networkEvents(): Pick<Window, 'addEventListener' | 'removeEventListener'> | null {
  return typeof window !== 'undefined' && typeof window.addEventListener === 'function' ? window : null;
}

function stopMonitorHandles(): void {
  if (!handles) return;
  networkEvents()?.removeEventListener('online', handles.online);
  networkEvents()?.removeEventListener('offline', handles.offline);
  clearInterval(handles.healthTimer);
  if (handles.pollTimer) clearInterval(handles.pollTimer);
  handles = null;
}

export function startHubMonitors(target: LanSyncTarget): void {
  stopMonitorHandles();
  markHubContact();
  const timings = monitorTimings();
  const online = () => {
    log('network-online-restart');
    setTimeout(
      () => withCurrentTarget('online-restart-skipped-cancelled', (current) => void confirmHubLoss(current)),
      Math.floor(Math.random() * timings.onlineDelaySpreadMs),
    );
  };
  const offline = () => {
    log('network-offline');
    patchSyncStatus({ state: 'offline' });
  };
  networkEvents()?.addEventListener('online', online);
  networkEvents()?.addEventListener('offline', offline);
  const healthTimer = setInterval(() => void pingHealth(target), drawInterval(timings.healthPingBaseMs, timings.healthPingSpreadMs));
  let pollTimer: ReturnType<typeof setInterval> | null = null;
  if (isDesktopShell()) {
    pollTimer = setInterval(() => {
      // A tick that is still waiting for the hub is not doubled up.
      if (polling) return;
      polling = true;
      runPollTick(target).finally(() => {
        polling = false;
      });
    }, timings.pollTickMs);
  }
  handles = { online, offline, healthTimer, pollTimer };
}

/** Removes the listeners and timers and stops the convergence probe (clearing its verdicts). */
export function stopHubMonitors(): void {
  stopMonitorHandles();
  stopConvergenceProbe();
}
