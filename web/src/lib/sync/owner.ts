/**
 * The one owner of the sync's life: the replication engine starts and tears down (its state, the
 * current target, in replication/engineState.ts), the host role's single-flight promotion makes
 * this device the host, and leaving a clinic stops both. Everything else that wants sync started,
 * stopped, re-synced or this device promoted asks through life.ts; this module answers, and is the
 * only one below the public index that imports both the engine and the host role.
 *
 * Loading it sets the owner (runtime.ts and the public index load it).
 */

import { invoke } from '../desktop';
import { logInfo } from '../log';
import { promoteThisDevice } from './hub/failover';
import { forgetClinicHubs } from './lanHostStore';
import { ownSyncLife } from './life';
import { stopHostLoopbackRetry } from './monitors/hostLoopbackRetry';
import { cancelLanSync, resyncWiredReplications, startLanSync } from './replication/engine';

interface HubStatusLike {
  running?: boolean;
}

/** Replication stops, a hub on this device stops, and the clinic's hub addresses are forgotten. */
async function stopForLeavingClinic(clinicId: string): Promise<void> {
  await cancelLanSync('leave-clinic', { reason: 'user-left-clinic' });
  const status = await invoke<HubStatusLike | null>('get_hub_status');
  if (status?.running) {
    stopHostLoopbackRetry();
    await invoke('stop_sync_hub');
    logInfo({ context: 'lan-sync', action: 'left-clinic-stopped-hub', clinicId });
  }
  forgetClinicHubs(clinicId);
}

ownSyncLife({
  start: (db, hubBaseUrl, clinicId) => startLanSync(db, hubBaseUrl, clinicId),
  stop: (caller, options) => cancelLanSync(caller, options),
  resync: (options) => resyncWiredReplications(options),
  promote: (db, clinicId) => promoteThisDevice(db, clinicId),
  leaveClinic: stopForLeavingClinic,
});
