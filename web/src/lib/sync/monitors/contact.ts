/**
 * Hub contact: when this device last heard from its hub (the page's load counts as contact, so the
 * front-end election waits a full gate after a start), and the health question that every monitor,
 * reconnect and failover step asks a hub.
 */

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
