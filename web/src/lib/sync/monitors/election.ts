/**
 * The front-end election: run by a joiner's retry attempt after a full minute without hub contact.
 * Host-capable devices go in rank order, 5 s apart, each first trying to reconnect (to a hub that a
 * device of a smaller rank may have started meanwhile); a device that cannot see the last-known
 * hub's /24 network holds rather than promote across a partition; otherwise it promotes itself
 * through the one single-flight promotion of the host role.
 */

import type { ClinicDatabase } from '../../../db';
import { invoke, isDesktopShell } from '../../desktop';
import { getDeviceId } from '../../identity/deviceId';
import { errorMessage, logInfo, logWarn } from '../../log';
import { hostCapableDeviceIds, hostCapableRank } from '../devices';
import { lookupLanHost } from '../lanHostStore';
import { syncLife } from '../life';
import { patchSyncStatus, setNoBackupHost } from '../status/syncStatus';
import { lastHubContactAt } from './contact';
import { attemptJoinerReconnect } from './reconnect';
import { monitorTimings, sleep } from './timings';

export type ElectionDecision = 'none' | 'hold' | 'promote';
export type ElectionReason =
  | 'reconnected'
  | 'attempt-skipped-in-flight'
  | 'cannot-host'
  | 'gate-closed'
  | 'repointed'
  | 'unknown'
  | 'hold-partition'
  | 'promoting'
  | 'promote-refused-no-clinic-key'
  | 'promote-refused-left-clinic'
  | 'promote-failed';

export interface ElectionVerdict {
  decision: ElectionDecision;
  reason: ElectionReason;
}

/** Tells this election's verdict lines apart from the native election's. */
export const ELECTION_SUBSYSTEM = 'web-election';

let verdictSeq = 0;

function log(action: string, fields: Record<string, unknown> = {}): void {
  logInfo({ context: 'lan-sync', action, ...fields });
}

function warn(action: string, fields: Record<string, unknown> = {}): void {
  logWarn({ context: 'lan-sync', action, ...fields });
}

export function recordElectionVerdict(decision: ElectionDecision, reason: ElectionReason): void {
  verdictSeq += 1;
  log('election-verdict', { subsystem: ELECTION_SUBSYSTEM, seq: verdictSeq, decision, reason });
}

async function hasLanLiveness(hostIp: string): Promise<boolean> {
  try {
    return (await invoke<boolean>('has_lan_liveness', { hostIp })) === true;
  } catch {
    return false;
  }
}

export async function runElectionAttempt(db: ClinicDatabase, clinicId: string): Promise<ElectionVerdict> {
  if (!isDesktopShell()) {
    setNoBackupHost(true);
    warn('election-cannot-host', { clinicId });
    return { decision: 'none', reason: 'cannot-host' };
  }
  const { electionGateMs, electionStaggerMs } = monitorTimings();
  const elapsed = Date.now() - lastHubContactAt();
  if (elapsed < electionGateMs) {
    log('election-gate-closed', { elapsed, floor: electionGateMs });
    return { decision: 'none', reason: 'gate-closed' };
  }
  log('election-declared-dead', { elapsed });
  patchSyncStatus({ awaitingReconnect: true });
  const rank = hostCapableRank(getDeviceId(), await hostCapableDeviceIds(db));
  if (rank > 0) await sleep(rank * electionStaggerMs);
  if (await attemptJoinerReconnect(db, clinicId)) {
    log('election-repointed', { clinicId });
    return { decision: 'none', reason: 'repointed' };
  }
  const hostIp = lookupLanHost(clinicId)?.ip ?? '';
  if (!(await hasLanLiveness(hostIp))) {
    warn('election-hold-partition', { hostIp, clinicId });
    patchSyncStatus({ awaitingReconnect: true });
    return { decision: 'hold', reason: 'hold-partition' };
  }
  log('election-promoting', { rank, clinicId });
  try {
    const outcome = await syncLife.promote(db, clinicId);
    if (outcome === 'no-clinic-key') return { decision: 'promote', reason: 'promote-refused-no-clinic-key' };
    if (outcome === 'left-clinic') return { decision: 'promote', reason: 'promote-refused-left-clinic' };
    return { decision: 'promote', reason: 'promoting' };
  } catch (err) {
    warn('election-promote-failed', { error: errorMessage(err) });
    return { decision: 'promote', reason: 'promote-failed' };
  }
}
