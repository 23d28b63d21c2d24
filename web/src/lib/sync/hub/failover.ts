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
import { errorMessage, logInfo, logWarn } from '../../log';
import { browsedHubCandidates, isHubEndpoint, lanHostBaseUrl, lookupLanHost, saveLanHost } from '../lanHostStore';
import { makePrimaryDevice } from '../devices';
import { syncLife, type PromoteOutcome } from '../life';
import { isHubHealthy } from '../monitors/contact';
import { stopHostLoopbackRetry } from '../monitors/hostLoopbackRetry';
import { startJoinerRetry } from '../monitors/joinerRetry';
import { HostingIntent } from './hostingIntent';
import { checkHubCollision, heldClinicPassword, HUB_PORT, readHubStatus, startSyncHub, type HubRecord } from './hubCommands';

export type { PromoteOutcome };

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

function warn(action: string, fields: Record<string, unknown> = {}): void {
  logWarn({ context: 'failover', action, ...fields });
}

/**
 * The freshest hub that another device runs for the clinic and that answers /health (the expected
 * winner's record first): a record that is still advertised but does not answer is passed over.
 */
export async function discoverWinner(clinicId: string, expectedWinnerDeviceId?: string): Promise<Winner | null> {
  let records: unknown;
  try {
    records = await invoke<HubRecord[] | null>('browse_all_hubs_parallel');
  } catch (err) {
    warn('winner-discovery-failed', { clinicId, error: errorMessage(err) });
    return null;
  }
  // Only records with a hub address (dotted IPv4, port 1 to 65535) are followed.
  const candidates = browsedHubCandidates(records, clinicId, getDeviceId());
  const expected = candidates.filter((r) => r.device_id === expectedWinnerDeviceId);
  for (const chosen of [...expected, ...candidates.filter((r) => r.device_id !== expectedWinnerDeviceId)]) {
    const winner = { device_id: chosen.device_id, ip: chosen.ip, port: chosen.port };
    if (await isHubHealthy(lanHostBaseUrl(winner), clinicId)) return winner;
    warn('winner-candidate-not-answering', { clinicId, deviceId: chosen.device_id, hubBaseUrl: lanHostBaseUrl(winner) });
  }
  return null;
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
  await syncLife.start(db, lanHostBaseUrl(winner), clinicId);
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
    // Only a hub that answers is an incumbent: yielding to one that is advertised but dead would
    // leave the clinic without a hub (and its joiners looping between it and "offline").
    const winner = await discoverWinner(clinicId);
    if (winner) {
      log('promote-yield-to-incumbent', { clinicId, winnerDeviceId: winner.device_id });
      HostingIntent.clear(clinicId);
      await followWinner(db, clinicId, winner);
      return 'yielded';
    }
    warn('promote-incumbent-not-answering-taking-over', { clinicId });
  }
  if (blockHubStartIfLeftClinic('failover')) return 'left-clinic';
  if (heldClinicPassword() === null) {
    const again = await readHubStatus();
    if (!again?.running) {
      warn('promote-refused-no-clinic-key', { clinicId });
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
  await syncLife.start(db, LOOPBACK_HUB_URL, clinicId);
  await markThisDevicePrimary(db, clinicId);
  HostingIntent.set(clinicId);
  return 'promoted';
}

/**
 * One run at a time: while a run is in flight every call gets that very run, whatever its
 * arguments; a failure is logged as `<kind>-failed` and rethrown.
 */
function singleFlight<T>(kind: string): (clinicId: string, start: () => Promise<T>) => Promise<T> {
  let inFlight: Promise<T> | null = null;
  return (clinicId, start) => {
    if (inFlight) {
      log(`${kind}-joined-in-flight`, { clinicId });
      return inFlight;
    }
    const run = start().catch((err: unknown) => {
      warn(`${kind}-failed`, { clinicId, error: errorMessage(err) });
      throw err;
    });
    inFlight = run;
    const settle = () => {
      if (inFlight === run) inFlight = null;
    };
    run.then(settle, settle);
    return run;
  };
}

const promotion = singleFlight<PromoteOutcome>('promote');

/** Single-flight: while a promotion runs every call gets that very promotion, whatever its arguments. */
export function promoteThisDevice(db: ClinicDatabase, clinicId: string = getClinicId()): Promise<PromoteOutcome> {
  return promotion(clinicId, () => runPromotion(db, clinicId));
}

export interface DemoteOptions {
  expectedWinnerDeviceId?: string;
  /** The winner's hub address as the native election saw it (peerIp, peerPort). */
  winnerIp?: string;
  winnerPort?: number;
}

export type DemoteOutcome = 'not-supported' | 'followed' | 'looking-for-host';

/** The winner to follow: the election's own address when it answers, else the freshest live hub. */
async function demotionWinner(clinicId: string, options: DemoteOptions): Promise<Winner | null> {
  const { expectedWinnerDeviceId, winnerIp, winnerPort } = options;
  if (expectedWinnerDeviceId && isHubEndpoint(winnerIp, winnerPort)) {
    const named = { device_id: expectedWinnerDeviceId, ip: winnerIp as string, port: winnerPort as number };
    if (await isHubHealthy(lanHostBaseUrl(named), clinicId)) return named;
    warn('demote-named-winner-not-answering', { clinicId, deviceId: named.device_id, hubBaseUrl: lanHostBaseUrl(named) });
  }
  return discoverWinner(clinicId, expectedWinnerDeviceId);
}

async function runDemotion(db: ClinicDatabase, clinicId: string, options: DemoteOptions): Promise<DemoteOutcome> {
  if (!isDesktopShell()) return 'not-supported';
  // The election has decided: this device stops hosting whether or not the winner answers yet, so
  // that the clinic never keeps two hubs.
  stopHostLoopbackRetry();
  HostingIntent.clear(clinicId);
  await invoke('stop_sync_hub');
  if ((await readHubStatus())?.running) {
    warn('demote-stop-reasserted', { clinicId });
    await invoke('stop_sync_hub');
  }
  const winner = await demotionWinner(clinicId, options);
  if (winner) {
    log('demote-following-winner', { clinicId, winnerDeviceId: winner.device_id, hubBaseUrl: lanHostBaseUrl(winner) });
    await followWinner(db, clinicId, winner);
    return 'followed';
  }
  warn('demote-winner-not-found-looking-for-host', { clinicId, expectedWinnerDeviceId: options.expectedWinnerDeviceId ?? null });
  startJoinerRetry(db, clinicId);
  return 'looking-for-host';
}

const demotion = singleFlight<DemoteOutcome>('demote');

/**
 * Stops this device's hub and follows the winner (the election's address, else the freshest live
 * hub; without one the joiner's retry looks for the host). Single-flight: a demotion asked while
 * one runs gets that very demotion.
 */
export function demoteThisDevice(db: ClinicDatabase, clinicId: string = getClinicId(), options: DemoteOptions = {}): Promise<DemoteOutcome> {
  return demotion(clinicId, () => runDemotion(db, clinicId, options));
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
