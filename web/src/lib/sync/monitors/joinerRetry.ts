/**
 * The joiner's retry loop: while no hub is found, an attempt every 15 to 30 s (drawn once per
 * arming), each a reconnect and, when that fails, a front-end election attempt, with one verdict
 * line per attempt. One attempt runs at a time; the timer is a singleton. A teardown during an
 * attempt disarms the timer, and the attempt arms it again when it ends without a reconnect.
 */

import type { ClinicDatabase } from '../../../db';
import { errorMessage, logInfo, logWarn } from '../../log';
import { isReplicating } from '../replication/engineState';
import { recordElectionVerdict, runElectionAttempt, type ElectionVerdict } from './election';
import { attemptJoinerReconnect } from './reconnect';
import { drawInterval, monitorTimings } from './timings';

let timer: ReturnType<typeof setInterval> | null = null;
let attemptInFlight = false;

function log(action: string, fields: Record<string, unknown> = {}): void {
  logInfo({ context: 'lan-sync', action, ...fields });
}

function warn(action: string, fields: Record<string, unknown> = {}): void {
  logWarn({ context: 'lan-sync', action, ...fields });
}

export function isJoinerRetryArmed(): boolean {
  return timer !== null;
}

/** One attempt now (not awaited), then the loop. */
export function startJoinerRetry(db: ClinicDatabase, clinicId: string): void {
  void runJoinerRetryAttempt(db, clinicId);
  armJoinerRetry(db, clinicId);
}

export function armJoinerRetry(db: ClinicDatabase, clinicId: string): void {
  if (timer) {
    log('joiner-retry-already-active', { skip: true });
    return;
  }
  const { retryBaseMs, retrySpreadMs } = monitorTimings();
  const intervalMs = drawInterval(retryBaseMs, retrySpreadMs);
  timer = setInterval(() => void joinerRetryTick(db, clinicId), intervalMs);
  log('joiner-retry-started', { intervalMs });
}

export async function joinerRetryTick(db: ClinicDatabase, clinicId: string): Promise<void> {
  if (isReplicating()) stopJoinerRetry();
  else await runJoinerRetryAttempt(db, clinicId);
}

export function stopJoinerRetry(): void {
  if (!timer) return;
  clearInterval(timer);
  timer = null;
  log('joiner-retry-stopped');
}

export async function runJoinerRetryAttempt(db: ClinicDatabase, clinicId: string): Promise<void> {
  let verdict: ElectionVerdict = { decision: 'none', reason: 'unknown' };
  try {
    if (attemptInFlight) {
      verdict = { decision: 'none', reason: 'attempt-skipped-in-flight' };
      log('joiner-retry-attempt-skipped', { reason: 'already-in-flight' });
      return;
    }
    attemptInFlight = true;
    try {
      if (await attemptJoinerReconnect(db, clinicId)) {
        verdict = { decision: 'none', reason: 'reconnected' };
        stopJoinerRetry();
      } else {
        verdict = await runElectionAttempt(db, clinicId);
        if (!timer) {
          log('joiner-retry-rearmed-after-mid-attempt-disarm', { clinicId });
          armJoinerRetry(db, clinicId);
        }
      }
    } finally {
      attemptInFlight = false;
    }
  } catch (err) {
    warn('joiner-retry-attempt-failed', { error: errorMessage(err) });
  } finally {
    recordElectionVerdict(verdict.decision, verdict.reason);
  }
}
