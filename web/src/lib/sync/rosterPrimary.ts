/**
 * The host keeps the roster's primary mark true: while this device's hub runs as the clinic's
 * primary, its own row is the one primary row. Both sides of a split mark themselves primary; when
 * the split heals, the loser's rows arrive at the winner still saying so, and the winner writes
 * the mark back, so that every device's list shows one "Primary".
 */

import { combineLatest, type Subscription } from 'rxjs';
import { findLive, type ClinicDatabase, type DeviceDoc } from '../../db';
import { getClinicId } from '../identity/clinicId';
import { getDeviceId } from '../identity/deviceId';
import { errorMessage, logWarn } from '../log';
import { makePrimaryDevice } from './devices';
import { hostRole, type HostRole } from './hub/hostRole';
import { readHubStatus } from './hub/hubCommands';

type RosterRow = Pick<DeviceDoc, 'deviceId' | 'isPrimary' | 'clinicId'>;

/** The devices other than this one still marked primary, and whether this one's row lacks the mark. */
export function rosterPrimaryFaults(rows: readonly RosterRow[], self: string, clinicId: string): { others: string[]; ownUnmarked: boolean } {
  const ofClinic = rows.filter((r) => r.clinicId === clinicId);
  const own = ofClinic.find((r) => r.deviceId === self);
  return {
    others: ofClinic.filter((r) => r.isPrimary && r.deviceId !== self).map((r) => r.deviceId),
    ownUnmarked: own !== undefined && !own.isPrimary,
  };
}

/** Starts the keeper for an opened database; its stop function. */
export function startRosterPrimaryKeeper(db: ClinicDatabase, clinicOf: () => string = getClinicId): () => void {
  // A database opened without the roster (a partial test clinic) has nothing to keep.
  if (!('devices' in db.collections)) return () => undefined;
  let running = false;
  let again = false;
  let stopped = false;
  let latest: { role: HostRole; rows: RosterRow[] } = { role: 'offline', rows: [] };

  const repair = async (): Promise<void> => {
    const clinicId = clinicOf();
    const faults = rosterPrimaryFaults(latest.rows, getDeviceId(), clinicId);
    if (faults.others.length === 0 && !faults.ownUnmarked) return;
    // The role follows the hub's events; the hub itself says whether it still is the primary.
    const status = await readHubStatus().catch(() => null);
    if (stopped || status?.running !== true || status.primary !== true) return;
    logWarn({ context: 'roster-primary', action: 'repaired', clinicId, otherPrimaries: faults.others, ownUnmarked: faults.ownUnmarked });
    await makePrimaryDevice(db, getDeviceId(), clinicId);
  };

  const schedule = (): void => {
    if (stopped || latest.role !== 'hosting') return;
    if (running) {
      again = true;
      return;
    }
    running = true;
    void repair()
      .catch((err: unknown) => logWarn({ context: 'roster-primary', action: 'repair-failed', error: errorMessage(err) }))
      .finally(() => {
        running = false;
        if (again) {
          again = false;
          schedule();
        }
      });
  };

  const subscription: Subscription = combineLatest([hostRole, findLive(db.devices).$]).subscribe({
    next: ([role, docs]) => {
      latest = { role, rows: docs.map((d) => ({ deviceId: d.deviceId, isPrimary: d.isPrimary, clinicId: d.clinicId })) };
      schedule();
    },
    error: (err: unknown) => logWarn({ context: 'roster-primary', action: 'watch-failed', error: errorMessage(err) }),
  });
  return () => {
    stopped = true;
    subscription.unsubscribe();
  };
}
