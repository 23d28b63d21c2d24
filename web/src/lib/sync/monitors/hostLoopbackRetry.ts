/**
 * The hosting device's retry against its own loopback hub: when replication to its own hub cannot
 * restart, every 15 to 30 s (the first attempt after one interval) it runs the caller's pre-step
 * (the launch resume starts the local hub there) and starts replication again, until it runs.
 */

import type { ClinicDatabase } from '../../../db';
import { errorMessage, logInfo, logWarn } from '../../log';
import { syncLife } from '../life';
import { isReplicating } from '../replication/engineState';
import { logLeg } from '../status/legs';
import { drawInterval, monitorTimings } from './timings';

let timer: ReturnType<typeof setInterval> | null = null;
let attemptInFlight = false;

function log(action: string, fields: Record<string, unknown> = {}): void {
  logInfo({ context: 'lan-sync', action, ...fields });
}

function warn(action: string, fields: Record<string, unknown> = {}): void {
  logWarn({ context: 'lan-sync', action, ...fields });
}

export function startHostLoopbackRetry(db: ClinicDatabase, hubBaseUrl: string, clinicId: string, preStep?: () => Promise<void>): void {
  if (timer) {
    log('host-loopback-retry-already-active', { skip: true });
    return;
  }
  const { retryBaseMs, retrySpreadMs } = monitorTimings();
  const intervalMs = drawInterval(retryBaseMs, retrySpreadMs);
  timer = setInterval(() => void hostLoopbackRetryTick(db, hubBaseUrl, clinicId, preStep), intervalMs);
  log('host-loopback-retry-started', { intervalMs });
}

export async function hostLoopbackRetryTick(db: ClinicDatabase, hubBaseUrl: string, clinicId: string, preStep?: () => Promise<void>): Promise<void> {
  if (isReplicating()) stopHostLoopbackRetry();
  else await runHostLoopbackAttempt(db, hubBaseUrl, clinicId, preStep);
}

export async function runHostLoopbackAttempt(db: ClinicDatabase, hubBaseUrl: string, clinicId: string, preStep?: () => Promise<void>): Promise<void> {
  if (attemptInFlight) {
    log('host-loopback-retry-attempt-skipped', { reason: 'already-in-flight' });
    return;
  }
  attemptInFlight = true;
  try {
    if (preStep) await preStep();
    await syncLife.start(db, hubBaseUrl, clinicId);
  } catch (err) {
    warn('host-loopback-resume-retry-attempt-failed', { error: errorMessage(err) });
  } finally {
    attemptInFlight = false;
  }
  if (isReplicating()) {
    logLeg('host-loopback-resume-retry', { role: 'host', hubBaseUrl, clinicId });
    stopHostLoopbackRetry();
  }
}

export function stopHostLoopbackRetry(): void {
  if (!timer) return;
  clearInterval(timer);
  timer = null;
  log('host-loopback-retry-stopped');
}
