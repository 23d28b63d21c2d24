/**
 * The one label rule of the sync chip and its popover: an impediment first, then the host role
 * (a host without a LAN address says so), then waiting to reconnect, then how long ago the last
 * sync was. Pure, so that both show the same.
 */

import type { SyncImpediment, SyncStatus } from '../../lib/sync';
import type { HostRole } from '../../lib/sync/hub';

export interface SyncChipLabel {
  key: string;
  params?: { name?: string; count?: number };
  remedyKey?: string;
  remedyParams?: { name: string };
}

export const STALE_AFTER_MS = 600_000;

/** Whole minutes since the last sync once it is more than 10 minutes old; otherwise null. */
export function staleMinutesOf(lastSyncedAt: number | null, now: number): number | null {
  if (lastSyncedAt === null || now - lastSyncedAt <= STALE_AFTER_MS) return null;
  return Math.floor((now - lastSyncedAt) / 60_000);
}

export function syncChipLabel(
  impediment: SyncImpediment | null,
  role: HostRole,
  hostName: string | null,
  keylessHostName: string | null,
  awaitingReconnect: boolean,
  staleMinutes: number | null,
  hubHasLanAddress: boolean | null = null,
): SyncChipLabel {
  switch (impediment) {
    case 'needs-restart':
      return { key: 'sync.chip.impediment.needsRestart', remedyKey: 'sync.chip.impediment.needsRestartRemedy' };
    case 'needs-update':
      return { key: 'sync.chip.impediment.needsUpdate', remedyKey: 'sync.chip.impediment.needsUpdateRemedy' };
    case 'needs-unlock':
      return keylessHostName
        ? {
            key: 'sync.chip.impediment.needsUnlock',
            params: { name: keylessHostName },
            remedyKey: 'sync.chip.impediment.needsUnlockRemedyNamed',
            remedyParams: { name: keylessHostName },
          }
        : { key: 'sync.chip.impediment.needsUnlock', remedyKey: 'sync.chip.impediment.needsUnlockRemedy' };
    default:
      break;
  }
  // A hub on a computer without a network address serves no one but this device.
  if (role === 'hosting' && hubHasLanAddress === false) return { key: 'sync.chip.role.hostingNoLan', remedyKey: 'syncHub.noLanAddress' };
  if (role === 'hosting') return { key: 'sync.chip.role.hosting' };
  if (role === 'connected') return hostName ? { key: 'sync.chip.role.connected', params: { name: hostName } } : { key: 'sync.chip.role.connectedGeneric' };
  if (role === 'connecting') return { key: 'sync.chip.role.connecting' };
  if (awaitingReconnect) return { key: 'sync.chip.waitingToReconnect' };
  if (staleMinutes !== null) return { key: 'sync.chip.offlineStale', params: { count: staleMinutes } };
  return { key: 'sync.chip.role.offline' };
}

/**
 * The roster name of the hub this device syncs to: the device id that hub gives in its /status,
 * else the host this device last followed. Never the roster's primary mark, which a split can
 * leave on two rows while this device syncs to one of them.
 */
export function hostNameOf(devices: readonly { deviceId: string; name: string }[], localDeviceId: string, syncedDeviceId: string | null, followedDeviceId: string | null): string | null {
  const hubDeviceId = syncedDeviceId ?? followedDeviceId;
  return hubDeviceId === localDeviceId ? null : (hubDeviceId && devices.find((d) => d.deviceId === hubDeviceId)?.name) || null;
}

/**
 * Whether "initial data still arriving" is true: a first pass runs on a device that gets its data
 * from another device's hub, and documents it counted there are still missing (before the count,
 * only while it connects). The first-pass flag alone outlives the data it waits for.
 */
export function initialDataArriving(status: Pick<SyncStatus, 'pass1Hint' | 'batchProgress' | 'state'>, role: HostRole): boolean {
  if (status.pass1Hint !== true || (role !== 'connected' && role !== 'connecting')) return false;
  const { synced, total } = status.batchProgress;
  return total > 0 ? synced < total : status.state === 'connecting';
}

/** Whether the label is set apart as its own bidirectional run (it names a device or an impediment). */
export function labelIsolated(label: SyncChipLabel, impediment: SyncImpediment | null): boolean {
  return impediment !== null || label.key === 'sync.chip.role.connected';
}
