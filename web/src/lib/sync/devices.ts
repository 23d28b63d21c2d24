/**
 * The device roster: one row per installation of the clinic in the replicated collection devices
 * (name, primary mark, whether it can host, last seen). Registration, the promotion mark, the
 * presence heartbeat of the poll tick (which also counts the other devices online), the ranking
 * of host-capable devices that staggers the front-end election, and the hosting device's daily
 * reaping of devices not seen for 90 days. Rows are soft-deleted, never removed; a reaped device
 * brings its row back at its next heartbeat.
 */

import { findLive, getIncludingDeleted, softDeleteDocument, upsertIncludingDeleted, type ClinicDatabase, type DeviceDoc } from '../../db';
import { isDesktopShell } from '../desktop';
import { getDeviceId } from '../identity/deviceId';
import { errorMessage, logInfo } from '../log';
import { hostRole } from './hub/hostRole';
import { patchSyncStatus, syncStatus } from './status/syncStatus';

export const HEARTBEAT_REFRESH_MS = 30_000;
export const ONLINE_WINDOW_MS = 90_000;
export const REAP_PERIOD_MS = 86_400_000;
export const REAP_WINDOW_MS = 7_776_000_000;

export interface DeviceRowInput {
  deviceId: string;
  name: string;
  isPrimary: boolean;
  clinicId: string;
  lastSeen?: number;
  hostCapable?: boolean;
}

/** When the reaper last ran in this replication run; 0 makes the next heartbeat run it. */
let lastReapAt = 0;

/** The next target's first poll tick runs the reaper again (every teardown calls this). */
export function resetReapingClock(): void {
  lastReapAt = 0;
}

/** Registers a device, or writes its row again over a deleted one (keeping the deletion's time). */
export async function upsertDevice(db: ClinicDatabase, input: DeviceRowInput): Promise<void> {
  const now = Date.now();
  const existing = await getIncludingDeleted(db.devices, input.deviceId);
  await upsertIncludingDeleted(db.devices, {
    deviceId: input.deviceId,
    name: input.name,
    isPrimary: input.isPrimary,
    clinicId: input.clinicId,
    lastSeen: input.lastSeen ?? now,
    updatedAt: now,
    _deleted: false,
    deletedAt: existing?.deletedAt ?? null,
    hostCapable: input.hostCapable ?? isDesktopShell(),
  } as DeviceDoc);
  logInfo({ context: 'devices', action: 'upsert', deviceId: input.deviceId, reasserted: existing?._deleted === true });
}

async function liveRows(db: ClinicDatabase): Promise<DeviceDoc[]> {
  return (await findLive(db.devices).exec()).map((d) => d.toJSON() as DeviceDoc);
}

/** Marks the device as the clinic's primary; the clinic's other primary rows lose the mark. */
export async function makePrimaryDevice(db: ClinicDatabase, deviceId: string, clinicId: string): Promise<void> {
  const now = Date.now();
  const others = await findLive(db.devices, { selector: { isPrimary: true, clinicId } }).exec();
  for (const row of others) {
    if (row.deviceId !== deviceId) await row.incrementalPatch({ isPrimary: false, updatedAt: now });
  }
  const own = await findLive(db.devices, { selector: { deviceId } }).exec();
  if (own[0]) {
    await own[0].incrementalPatch({ isPrimary: true, updatedAt: now });
    logInfo({ context: 'devices', action: 'make-primary', targetDeviceId: deviceId });
  }
}

/** The device's live row, when there is one, was seen now. */
export async function touchDeviceLastSeen(db: ClinicDatabase, deviceId: string): Promise<void> {
  const own = await findLive(db.devices, { selector: { deviceId } }).exec();
  if (!own[0]) return;
  const now = Date.now();
  await own[0].incrementalPatch({ lastSeen: now, updatedAt: now });
}

export async function hostCapableDeviceIds(db: ClinicDatabase): Promise<string[]> {
  return (await liveRows(db)).filter((row) => row.hostCapable === true).map((row) => row.deviceId);
}

/** The device's place among the ids in character-code order; the number of ids when absent. */
export function hostCapableRank(deviceId: string, ids: readonly string[]): number {
  const sorted = [...ids].sort((a, b) => (a < b ? -1 : a > b ? 1 : 0));
  const rank = sorted.indexOf(deviceId);
  return rank === -1 ? sorted.length : rank;
}

/**
 * The poll tick's roster step: refreshes this device's presence, counts the other devices online
 * into the sync status and runs the daily reaping. Whether it wrote to devices (the tick then
 * leaves devices out of its re-sync). Never throws: a failure is logged and the tick goes on.
 */
export async function runRosterHeartbeat(db: ClinicDatabase): Promise<boolean> {
  let wrote = false;
  try {
    const now = Date.now();
    const own = getDeviceId();
    const rows = await liveRows(db);
    const mine = rows.find((row) => row.deviceId === own);
    if (mine && Math.abs(now - mine.lastSeen) >= HEARTBEAT_REFRESH_MS) {
      await touchDeviceLastSeen(db, own);
      wrote = true;
    }
    if (!mine) {
      const stored = await getIncludingDeleted(db.devices, own);
      if (stored?._deleted) {
        await upsertDevice(db, { deviceId: own, name: stored.name, isPrimary: stored.isPrimary, clinicId: stored.clinicId, hostCapable: stored.hostCapable });
        wrote = true;
        logInfo({ context: 'lan-sync', action: 'presence-reassert', deviceId: own });
      }
    }
    const online = rows.filter((row) => row.deviceId !== own && Math.abs(now - row.lastSeen) < ONLINE_WINDOW_MS).length;
    if (syncStatus.getValue().deviceCount !== online) patchSyncStatus({ deviceCount: online });
    if (now - lastReapAt >= REAP_PERIOD_MS) {
      lastReapAt = now;
      await reapStaleDevices(db);
    }
  } catch (err) {
    logInfo({ context: 'lan-sync', action: 'poll-device-count-error', error: errorMessage(err) });
  }
  return wrote;
}

/** The hosting device soft-deletes every other device not seen within the window. */
export async function reapStaleDevices(
  db: ClinicDatabase,
  { windowMs = REAP_WINDOW_MS, now = Date.now() }: { windowMs?: number; now?: number } = {},
): Promise<{ ranReap: boolean; reaped: number }> {
  const role = hostRole.getValue();
  if (role !== 'hosting') {
    logInfo({ context: 'device-reaping', action: 'skip-not-host', role });
    return { ranReap: false, reaped: 0 };
  }
  const cutoff = now - windowMs;
  const own = getDeviceId();
  let reaped = 0;
  for (const row of await findLive(db.devices).exec()) {
    if (row.deviceId === own || !(row.lastSeen < cutoff)) continue;
    await softDeleteDocument(row);
    reaped += 1;
    logInfo({ context: 'device-reaping', action: 'reaped', deviceId: row.deviceId });
  }
  return { ranReap: true, reaped };
}
