/**
 * A joining device's way back to its clinic's hub: the newest last-known hub first when it answers
 * /health, else discovery (capped at 5 s), taking the candidate of this clinic with the freshest
 * heartbeat, which need not claim the primary role (a hub that is not primary is left again by the
 * monitors or a refused push). A successful reconnect re-syncs every collection at once and starts
 * the history back-fill unless it already runs.
 */

import type { ClinicDatabase } from '../../../db';
import { invoke } from '../../desktop';
import { getDeviceId } from '../../identity/deviceId';
import { errorMessage, logInfo, logWarn } from '../../log';
import { ensureBackfillWatcher } from '../backfill/watcher';
import { browsedHubCandidates, lanHostBaseUrl, lookupLanHost, saveLanHost } from '../lanHostStore';
import { syncLife } from '../life';
import { isReplicating, wiredCount } from '../replication/engineState';
import { logLeg } from '../status/legs';
import { isHubHealthy, markHubContact } from './contact';
import { monitorTimings, sleep } from './timings';

function log(action: string, fields: Record<string, unknown> = {}): void {
  logInfo({ context: 'lan-sync', action, ...fields });
}

function warn(action: string, fields: Record<string, unknown> = {}): void {
  logWarn({ context: 'lan-sync', action, ...fields });
}

/** Every wired collection pulls from its checkpoint now. */
export function resyncAfterReconnect(): void {
  syncLife.resync({ source: 'reconnect' });
}

function replicatingNow(): boolean {
  if (!isReplicating()) return false;
  resyncAfterReconnect();
  markHubContact();
  return true;
}

/** One reconnect; whether replication runs afterwards. */
export async function attemptJoinerReconnect(db: ClinicDatabase, clinicId: string): Promise<boolean> {
  log('joiner-reconnect-attempt', { clinicId, activeStatesSizePrecondition: wiredCount() });
  const self = getDeviceId();
  let entry = lookupLanHost(clinicId);
  if (entry && entry.deviceId === self) {
    log('joiner-reconnect-self-entry-ignored', { clinicId });
    entry = null;
  }
  if (entry) {
    const hubBaseUrl = lanHostBaseUrl(entry);
    if (await isHubHealthy(hubBaseUrl, clinicId)) {
      try {
        await syncLife.start(db, hubBaseUrl, clinicId);
        ensureBackfillWatcher(db, hubBaseUrl, clinicId);
        logLeg('joiner-reconnect-fast-path', { role: 'joiner', hubBaseUrl, clinicId, deviceId: entry.deviceId });
      } catch (err) {
        warn('joiner-reconnect-fast-path-sync-failed', { error: errorMessage(err) });
      }
      if (replicatingNow()) return true;
    }
  }
  try {
    const browse = invoke<unknown>('browse_all_hubs_parallel');
    browse.catch(() => undefined);
    const records = await Promise.race([browse, sleep(monitorTimings().discoveryCapMs).then(() => [])]);
    const best = browsedHubCandidates(records, clinicId, self)[0];
    if (best) {
      saveLanHost({ deviceId: best.device_id, clinicId, ip: best.ip, port: best.port, lastSeen: Date.now() });
      const hubBaseUrl = lanHostBaseUrl(best);
      await syncLife.start(db, hubBaseUrl, clinicId);
      ensureBackfillWatcher(db, hubBaseUrl, clinicId);
      logLeg('joiner-reconnect-rediscovered', { role: 'joiner', hubBaseUrl, clinicId, deviceId: best.device_id });
    } else {
      warn('joiner-reconnect-attempt-no-hub-found', { clinicId });
    }
  } catch (err) {
    warn('joiner-reconnect-attempt-discovery-failed', { error: errorMessage(err) });
  }
  return replicatingNow();
}
