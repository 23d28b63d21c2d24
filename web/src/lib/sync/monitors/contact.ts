/**
 * Hub contact: when this device last heard from its hub (the page's load counts as contact, so the
 * front-end election waits a full gate after a start), which device the hub it syncs to says it
 * is, and the health question that every monitor, reconnect and failover step asks a hub.
 */

import { BehaviorSubject } from 'rxjs';
import { hubGet } from '../replication/hubCommands';
import { patchSyncStatus, setNoBackupHost, syncStatus } from '../status/syncStatus';

let lastContact = Date.now();

export function lastHubContactAt(): number {
  return lastContact;
}

export function markHubContact(): void {
  lastContact = Date.now();
  setNoBackupHost(false);
  if (syncStatus.getValue().awaitingReconnect === true) patchSyncStatus({ awaitingReconnect: false });
}

/**
 * The device id that the hub this device replicates with gives in its /status, with that hub's
 * address; null until its first answer (and after each new start). The chip names the host from
 * it, not from the roster's primary mark, which a split can leave on two rows.
 */
export const syncedHub = new BehaviorSubject<{ hubBaseUrl: string; deviceId: string } | null>(null);

/** Records the device id of a /status reply of the hub at hubBaseUrl (a reply without one is left out). */
export function noteSyncedHub(hubBaseUrl: string, reply: { deviceId?: unknown } | null | undefined): void {
  const deviceId = reply?.deviceId;
  if (typeof deviceId !== 'string' || deviceId === '') return;
  const known = syncedHub.getValue();
  if (known?.hubBaseUrl !== hubBaseUrl || known.deviceId !== deviceId) syncedHub.next({ hubBaseUrl, deviceId });
}

export function forgetSyncedHub(): void {
  if (syncedHub.getValue() !== null) syncedHub.next(null);
}

/** True while the hub answers /health (Ready or Migrating). */
export async function isHubHealthy(hubBaseUrl: string, clinicId: string): Promise<boolean> {
  try {
    await hubGet(hubBaseUrl, '/health', clinicId);
    return true;
  } catch {
    return false;
  }
}

/** A hub on this device's own loopback address: the hosting device's replication target. */
export function isLoopbackHub(hubBaseUrl: string): boolean {
  try {
    const host = new URL(hubBaseUrl).hostname;
    return host === '127.0.0.1' || host === 'localhost';
  } catch {
    return false;
  }
}
