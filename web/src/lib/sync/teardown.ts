/**
 * Stopping LAN sync: the teardown of every replication and retry loop, and forgetting a clinic's hub
 * addresses. The replication runtime fills these in; until it runs there is nothing to stop.
 */

import { clearLanHostsForClinic, clearLegacyLanHostUrl } from './lanHostStore';

export async function cancelLanSync(_caller: string, _options: { reason: string }): Promise<void> {
  // No replication runs yet.
}

export function stopHostLoopbackRetry(): void {
  // No retry loop runs yet.
}

/** Leaving a clinic forgets its hubs: the legacy hub URL and every last-known hub entry of the clinic. */
export function forgetClinicHubs(clinicId: string): void {
  clearLegacyLanHostUrl();
  clearLanHostsForClinic(clinicId);
}
