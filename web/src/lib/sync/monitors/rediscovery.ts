/**
 * Reconnect after a lost or restarted hub, one at a time: replication is torn down, a hosting
 * device starts again against its own loopback hub (retrying every 15 to 30 s when that fails), and
 * a joiner reconnects through its last-known hub or discovery, else enters its retry loop.
 */

import { errorMessage, logInfo, logWarn } from '../../log';
import { syncLife } from '../life';
import { isReplicating, type LanSyncTarget } from '../replication/engineState';
import { logLeg } from '../status/legs';
import { isLoopbackHub } from './contact';
import { startHostLoopbackRetry } from './hostLoopbackRetry';
import { startJoinerRetry } from './joinerRetry';
import { attemptJoinerReconnect } from './reconnect';

let rediscovering = false;

function log(action: string, fields: Record<string, unknown> = {}): void {
  logInfo({ context: 'lan-sync', action, ...fields });
}

function warn(action: string, fields: Record<string, unknown> = {}): void {
  logWarn({ context: 'lan-sync', action, ...fields });
}

export async function rediscoverAndReconnect(target: LanSyncTarget): Promise<void> {
  if (rediscovering) {
    log('rediscovery-skipped', { reason: 'already-reconnecting' });
    return;
  }
  rediscovering = true;
  const { db, hubBaseUrl, clinicId } = target;
  try {
    await syncLife.stop('rediscovery-reconnect', { reason: 'mid-session-connection-loss-rediscovery' });
    if (isLoopbackHub(hubBaseUrl)) {
      try {
        await syncLife.start(db, hubBaseUrl, clinicId);
      } catch (err) {
        warn('host-loopback-resume-failed', { error: errorMessage(err) });
      }
      if (isReplicating()) logLeg('host-loopback-resume', { role: 'host', hubBaseUrl, clinicId });
      else startHostLoopbackRetry(db, hubBaseUrl, clinicId);
      return;
    }
    if (await attemptJoinerReconnect(db, clinicId)) {
      log('rediscovery-reconnected', { clinicId });
    } else {
      warn('rediscovery-no-hub', { clinicId });
      startJoinerRetry(db, clinicId);
    }
  } catch (err) {
    warn('rediscovery-failed', { error: errorMessage(err) });
    startJoinerRetry(db, clinicId);
  } finally {
    rediscovering = false;
  }
}
