/**
 * Leaving the clinic: replication stops, a hub on this device stops, the clinic's hub addresses are
 * forgotten and the marker "morvid.clinic.left" keeps this device from syncing or hosting until a
 * repair. The records, the BootstrapRecord and both ids stay.
 */

import { logInfo } from '../log';
import { syncLife } from '../sync/life';
import { LEFT_CLINIC_KEY, hasLeftClinic } from './leftClinicMarker';

export { LEFT_CLINIC_KEY, hasLeftClinic };
export const MARKER_UNAVAILABLE = 'leaveClinic.markerUnavailable';

export function setLeftClinicMarker(): void {
  const value = String(Date.now());
  let readBack: string | null;
  try {
    localStorage.setItem(LEFT_CLINIC_KEY, value);
    readBack = localStorage.getItem(LEFT_CLINIC_KEY);
  } catch (err) {
    logInfo({ context: 'left-clinic-marker', action: 'set-failed', error: err instanceof Error ? err.message : String(err) });
    throw new Error(MARKER_UNAVAILABLE);
  }
  if (readBack !== value) {
    logInfo({ context: 'left-clinic-marker', action: 'set-verify-mismatch' });
    throw new Error(MARKER_UNAVAILABLE);
  }
  logInfo({ context: 'left-clinic-marker', action: 'set' });
}

export function clearLeftClinicMarker(): void {
  try {
    localStorage.removeItem(LEFT_CLINIC_KEY);
  } catch {
    // Nothing to clear where storage is unavailable.
  }
  logInfo({ context: 'left-clinic-marker', action: 'cleared' });
}

export function blockHubStartIfLeftClinic(caller: string): boolean {
  if (!hasLeftClinic()) return false;
  logInfo({ context: caller, action: 'hub-start-blocked-left-clinic' });
  return true;
}

export async function leaveClinic(clinicId: string): Promise<void> {
  // The sync's owner stops replication and a hub here, and forgets the clinic's hubs.
  await syncLife.leaveClinic(clinicId);
  setLeftClinicMarker();
  logInfo({ context: 'lan-sync', action: 'left-clinic', clinicId });
}
