/**
 * The host's roster learns a device once that device holds the clinic's hand-over: the hub emits
 * pairing-joined after POST /pair/confirm sealed it for a joiner whose key proof had checked. An
 * approval alone adds nothing, so a device that never finished joining (a wrong PIN, a joiner that
 * went away before confirming) never appears in the device list. The joining device writes its own
 * row as well once it opened the hand-over; whichever arrives first, the row is the same device.
 */

import { useEffect } from 'react';
import type { ClinicDatabase } from '../../db';
import { isDesktopShell, listenWhileMounted } from '../desktop';
import { getClinicId } from '../identity/clinicId';
import { errorMessage, logInfo, logWarn } from '../log';
import { upsertDevice } from '../sync/devices';

/** The event's record, as the hub sends it (the same members as pairing-request). */
export interface JoinedDevice {
  session_id: string;
  device_name: string;
  device_id: string;
}

function isJoinedDevice(value: unknown): value is JoinedDevice {
  if (typeof value !== 'object' || value === null) return false;
  const v = value as Record<string, unknown>;
  return typeof v.session_id === 'string' && typeof v.device_name === 'string' && typeof v.device_id === 'string' && v.device_id !== '';
}

/** Writes the joined device's row; a failure is logged and leaves the roster as it was. */
export async function recordJoinedDevice(db: ClinicDatabase, joined: unknown, clinicId: string, now = Date.now()): Promise<void> {
  if (!isJoinedDevice(joined)) {
    logWarn({ context: 'pairing-roster', action: 'joined-event-malformed' });
    return;
  }
  try {
    await upsertDevice(db, { deviceId: joined.device_id, name: joined.device_name, isPrimary: false, clinicId, lastSeen: now });
    logInfo({ context: 'pairing-roster', action: 'device-joined', deviceId: joined.device_id });
  } catch (err) {
    logWarn({ context: 'pairing-roster', action: 'roster-write-failed', deviceId: joined.device_id, error: errorMessage(err) });
  }
}

/** While mounted with an open database in the shell: each pairing-joined event writes its row. */
export function useJoinedDeviceRoster(db: ClinicDatabase | null): void {
  useEffect(() => {
    if (!db || !isDesktopShell()) return;
    return listenWhileMounted<unknown>('pairing-joined', (e) => void recordJoinedDevice(db, e.payload, getClinicId()));
  }, [db]);
}
