/**
 * Sync at launch, run once by the start-up after a returning unlock (database open, no migration
 * pending, smoke test passed): a device that meant to host its clinic's hub promotes itself again,
 * any other device reconnects to the clinic's last-known hub and browses only when that fails.
 * When hosting cannot resume at once (no clinic key yet, or the start failed) the host loopback
 * retry keeps trying, starting the local hub first when it is not running.
 */

import type { ClinicDatabase } from '../../db';
import { blockHubStartIfLeftClinic } from '../identity/leftClinic';
import { errorMessage, logInfo } from '../log';
import { wasHosting } from './hub/hostingIntent';
import { checkHubCollision, heldClinicPassword, HUB_PORT, readHubStatus, startSyncHub } from './hub/hubCommands';
import { LOOPBACK_HUB_URL, promoteThisDevice } from './hub/failover';
import { lookupLanHost, migrateLegacyLanHost } from './lanHostStore';
import { startHostLoopbackRetry, stopHostLoopbackRetry } from './monitors/hostLoopbackRetry';
import { startJoinerRetry, stopJoinerRetry } from './monitors/joinerRetry';
import { attemptJoinerReconnect } from './monitors/reconnect';

export { promoteThisDevice, type PromoteOutcome } from './hub/failover';
export { stopJoinerRetry };

/** Whether this build's web UI hosts the clinic's sync hub (the settings say so when it does not). */
export const HUB_HOSTING_SUPPORTED = true;

export const LIVE_HOST_EXISTS = 'live-higher-priority-host-exists';

function log(action: string, fields: Record<string, unknown> = {}): void {
  logInfo({ context: 'DatabaseProvider', action, ...fields });
}

/** Before each loopback attempt: the local hub runs, unless another hub lives or this device left. */
export async function hostLoopbackPreStep(db: ClinicDatabase, clinicId: string): Promise<void> {
  if ((await readHubStatus())?.running) return;
  if (await checkHubCollision(clinicId)) {
    log('launch-host-resume-retry-demoted', { reason: LIVE_HOST_EXISTS });
    stopHostLoopbackRetry();
    throw new Error(LIVE_HOST_EXISTS);
  }
  if (blockHubStartIfLeftClinic('DatabaseProvider')) {
    stopHostLoopbackRetry();
    return;
  }
  if (heldClinicPassword() === null) {
    log('launch-host-resume-retry-skipped-no-clinic-key');
    return;
  }
  await startSyncHub({ port: HUB_PORT, clinicId, db });
}

function startHostResumeRetry(db: ClinicDatabase, clinicId: string): void {
  startHostLoopbackRetry(db, LOOPBACK_HUB_URL, clinicId, () => hostLoopbackPreStep(db, clinicId));
}

export async function resumeSyncAtLaunch(db: ClinicDatabase, clinicId: string): Promise<void> {
  if (!clinicId) return;
  if (wasHosting(clinicId)) {
    log('launch-host-resume', { clinicId });
    try {
      const outcome = await promoteThisDevice(db, clinicId);
      if (outcome === 'no-clinic-key') {
        log('launch-host-resume-refused-no-clinic-key', { clinicId });
        startHostResumeRetry(db, clinicId);
      }
    } catch (err) {
      log('launch-host-resume-failed', { error: errorMessage(err) });
      startHostResumeRetry(db, clinicId);
    }
    return;
  }
  if (!lookupLanHost(clinicId)) {
    migrateLegacyLanHost(clinicId);
    if (!lookupLanHost(clinicId)) {
      log('joiner-reconnect-no-cache', { clinicId });
      startJoinerRetry(db, clinicId);
      return;
    }
  }
  if (!(await attemptJoinerReconnect(db, clinicId))) {
    log('joiner-reconnect-launch-attempt-failed', { clinicId });
    startJoinerRetry(db, clinicId);
  }
}

