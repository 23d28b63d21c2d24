/**
 * Fetching a patient that this device does not hold yet from the clinic's hub. The LAN client's
 * fetch is built with replication; until then the local lookup answers, and a patient this device
 * does not hold is reported as queued.
 */

import { getIncludingDeleted, type ClinicDatabase, type PatientDoc } from '../../db';

export type HydrationStatus = 'present' | 'hydrating' | 'deleted' | 'queued';

export type HydrationReport = { status: 'present'; patient: PatientDoc } | { status: 'deleted' } | { status: 'queued' } | { status: 'hydrating' };

export async function hydratePatient(
  db: ClinicDatabase,
  patientId: string,
  onProgress?: (report: HydrationReport) => void,
): Promise<HydrationReport> {
  const stored = await getIncludingDeleted(db.patients, patientId);
  const report: HydrationReport = stored ? (stored._deleted ? { status: 'deleted' } : { status: 'present', patient: stored }) : { status: 'queued' };
  onProgress?.(report);
  return report;
}
