/**
 * Who hosts the clinic's hub, changed from the web UI: promotion makes this device the host unless
 * another live hub of the clinic exists (then it joins that one), demotion stops this device's hub
 * and follows the winner, and the incumbent probe tells the user, before a manual promotion,
 * whether the last-known host still answers. The native election's events, the web UI's own
 * election, the launch resume, a new clinic's set-up and the user all promote through the one
 * single-flight promotion here.
 */

import type { ClinicDatabase } from '../../../db';
import { invoke, isDesktopShell } from '../../desktop';
import { getClinicId } from '../../identity/clinicId';
import { getDeviceId } from '../../identity/deviceId';
import { blockHubStartIfLeftClinic } from '../../identity/leftClinic';
import { errorMessage, logInfo } from '../../log';
import { browsedHubCandidates, lanHostBaseUrl, lookupLanHost, saveLanHost } from '../lanHostStore';
import { isHubHealthy, makePrimaryDevice, startJoinerRetry, stopHostLoopbackRetry } from '../neighbours';
import { startLanSync } from '../replication/engine';
import { HostingIntent } from './hostingIntent';
import { checkHubCollision, heldClinicPassword, HUB_PORT, readHubStatus, startSyncHub, type HubRecord } from './hubCommands';

export type PromoteOutcome = 'not-supported' | 'already-hosting' | 'yielded' | 'left-clinic' | 'no-clinic-key' | 'promoted';

export interface Winner {
  device_id: string;
  ip: string;
  port: number;
}

export type IncumbentVerdict = 'alive' | 'unreachable' | 'none-known';

export interface IncumbentProbe {
  verdict: IncumbentVerdict;
  deviceId: string | null;
  hubBaseUrl: string | null;
}

export const LOOPBACK_HUB_URL = `http://127.0.0.1:${HUB_PORT}`;

function log(action: string, fields: Record<string, unknown> = {}): void {
  logInfo({ context: 'failover', action, ...fields });
}

/** The freshest live hub that another device runs for the clinic, when it answers /health. */
export async function discoverWinner(clinicId: string, expectedWinnerDeviceId?: string): Promise<Winner | null> {
  let records: unknown;
  try {
    records = await invoke<HubRecord[] | null>('browse_all_hubs_parallel');
  } catch (err) {
    log('winner-discovery-failed', { clinicId, error: errorMessage(err) });
    return null;
  }
  // Only records with a hub address (dotted IPv4, port 1 to 65535) are followed.
  const candidates = browsedHubCandidates(records, clinicId, getDeviceId());
  const chosen = (expectedWinnerDeviceId && candidates.find((r) => r.device_id === expectedWinnerDeviceId)) || candidates[0];
  if (!chosen) return null;
  const winner = { device_id: chosen.device_id, ip: chosen.ip, port: chosen.port };
  return (await isHubHealthy(lanHostBaseUrl(winner), clinicId)) ? winner : null;
}

async function markThisDevicePrimary(db: ClinicDatabase, clinicId: string): Promise<void> {
  const deviceId = getDeviceId();
  const own = await db.devices.findOne(deviceId).exec();
  if (own?.isPrimary === true) {
    log('promote-skip-makeprimary-already-primary', { clinicId });
    return;
  }
  await makePrimaryDevice(db, deviceId, clinicId);
}

async function followWinner(db: ClinicDatabase, clinicId: string, winner: Winner): Promise<void> {
  saveLanHost({ deviceId: winner.device_id, clinicId, ip: winner.ip, port: winner.port, lastSeen: Date.now() });
  await startLanSync(db, lanHostBaseUrl(winner), clinicId);
}

async function runPromotion(db: ClinicDatabase, clinicId: string): Promise<PromoteOutcome> {
  if (!isDesktopShell()) return 'not-supported';
  const status = await readHubStatus();
  if (status?.running && status.primary) {
    log('promote-noop-already-hosting', { clinicId });
    HostingIntent.set(clinicId);
    await markThisDevicePrimary(db, clinicId);
    return 'already-hosting';
  }
  if (await checkHubCollision(clinicId)) {
    log('promote-yield-to-incumbent', { clinicId });
    HostingIntent.clear(clinicId);
    const winner = await discoverWinner(clinicId);
    if (winner) await followWinner(db, clinicId, winner);
    else {
      log('promote-yield-winner-not-found', { clinicId });
      startJoinerRetry(db, clinicId);
    }
    return 'yielded';
  }
  if (blockHubStartIfLeftClinic('failover')) return 'left-clinic';
  if (heldClinicPassword() === null) {
    const again = await readHubStatus();
    if (!again?.running) {
      log('promote-refused-no-clinic-key', { clinicId });
      return 'no-clinic-key';
    }
    log('promote-no-key-but-hub-running-reasserting', { clinicId });
  }
  try {
    await startSyncHub({ port: HUB_PORT, clinicId, db });
  } catch (err) {
    const after = await readHubStatus();
    if (!after?.running) throw err;
    if (!after.primary) {
      await invoke('promote_to_primary');
      log('promote-reasserted-primary-on-converged-hub', { clinicId });
    }
    log('promote-converged-hub-already-up', { clinicId });
  }
  await startLanSync(db, LOOPBACK_HUB_URL, clinicId);
  await markThisDevicePrimary(db, clinicId);
  HostingIntent.set(clinicId);
  return 'promoted';
}

let inFlight: Promise<PromoteOutcome> | null = null;

/** Single-flight: while a promotion runs every call gets that very promotion, whatever its arguments. */
export function promoteThisDevice(db: ClinicDatabase, clinicId: string = getClinicId()): Promise<PromoteOutcome> {
  if (inFlight) return inFlight;
  const run = runPromotion(db, clinicId).catch((err: unknown) => {
    log('promote-failed', { clinicId, error: errorMessage(err) });
    throw err;
  });
  inFlight = run;
  const settle = () => {
    if (inFlight === run) inFlight = null;
  };
  run.then(settle, settle);
  return run;
}

/** Stops this device's hub and follows the winner; without a winner this device keeps hosting. */
export async function demoteThisDevice(
  db: ClinicDatabase,
  clinicId: string = getClinicId(),
  options: { expectedWinnerDeviceId?: string } = {},
): Promise<void> {
  if (!isDesktopShell()) return;
  const winner = await discoverWinner(clinicId, options.expectedWinnerDeviceId);
  if (!winner) {
    log('demote-aborted-no-winner', { clinicId });
    return;
  }
  stopHostLoopbackRetry();
  HostingIntent.clear(clinicId);
  await invoke('stop_sync_hub');
  if ((await readHubStatus())?.running) {
    log('demote-stop-reasserted', { clinicId });
    await invoke('stop_sync_hub');
  }
  await followWinner(db, clinicId, winner);
}

/** Whether the clinic's last-known host still answers; never throws. */
export async function probeIncumbentForPromote(clinicId: string): Promise<IncumbentProbe> {
  const entry = lookupLanHost(clinicId);
  let result: IncumbentProbe;
  if (!entry || entry.deviceId === getDeviceId()) {
    result = { verdict: 'none-known', deviceId: null, hubBaseUrl: null };
  } else {
    const hubBaseUrl = lanHostBaseUrl(entry);
    let alive = false;
    try {
      alive = await isHubHealthy(hubBaseUrl, clinicId);
    } catch {
      alive = false;
    }
    result = { verdict: alive ? 'alive' : 'unreachable', deviceId: entry.deviceId, hubBaseUrl };
  }
  log('incumbent-probe', { verdict: result.verdict, deviceId: result.deviceId });
  return result;
}
