/**
 * Stopping LAN sync for the screens outside sync (leaving the clinic): the teardown of every
 * replication and retry loop, and forgetting a clinic's hub addresses.
 */

import { clearLanHostsForClinic, clearLegacyLanHostUrl } from './lanHostStore';

export { cancelLanSync } from './replication/engine';
export { stopHostLoopbackRetry } from './neighbours';

/** Leaving a clinic forgets its hubs: the legacy hub URL and every last-known hub entry of the clinic. */
export function forgetClinicHubs(clinicId: string): void {
  clearLegacyLanHostUrl();
  clearLanHostsForClinic(clinicId);
}
