/**
 * Hydration: a patient that this device does not hold yet (its history has not been back-filled)
 * is fetched from the clinic's hub the moment it is opened, with all of their visits and
 * appointments, one round trip per collection. Without a known hub, or when the fetch or its local
 * write fails, the request waits in an in-memory queue and runs when sync starts ("syncing" after
 * another state), and again every 30 s while it syncs and the request still fails; "present" is
 * reported only once every document was written here.
 */

import type { Subscription } from 'rxjs';
import { getIncludingDeleted, type ClinicDatabase, type PatientDoc } from '../../db';
import { getClinicId } from '../identity/clinicId';
import { errorMessage, logInfo } from '../log';
import { writePulledDocuments } from './backfill/pulledWrites';
import { lookupLanHost } from './lanHostStore';
import { hubGet, lanSyncPull, type PullArgs } from './replication/hubCommands';
import { syncStatus } from './status/syncStatus';

export type HydrationStatus = 'present' | 'hydrating' | 'deleted' | 'queued';

export type HydrationResult = { status: 'present'; patient: PatientDoc } | { status: 'deleted' } | { status: 'queued' };
export type HydrationReport = HydrationResult | { status: 'hydrating' };

export const BY_PATIENT_LIMIT = 100_000;
export const NO_HUB_DOC = 'hydration: hub returned no doc for patientId=';
export const WRITE_REFUSED = 'hydration: the local write refused ';
export const HYDRATION_RETRY_MS = 30_000;

interface QueuedHydration {
  db: ClinicDatabase;
  patientId: string;
  requestedAt: number;
  onProgress?: (report: HydrationReport) => void;
}

const queue = new Map<string, QueuedHydration>();
let drainWatch: Subscription | null = null;
let retryTimer: ReturnType<typeof setTimeout> | null = null;
let draining = false;

function log(action: string, fields: Record<string, unknown>): void {
  logInfo({ context: 'hydration', action, ...fields });
}

function pullArgs(hubBaseUrl: string, clinicId: string, collection: string, extra: Partial<PullArgs>): PullArgs {
  return { hubBaseUrl, clinicId, collection, checkpointId: '', checkpointUpdatedAt: 0, limit: 1, ...extra };
}

/** Writes the hub's documents here; a refusal fails the hydration, which is then queued. */
async function writeAll(db: ClinicDatabase, name: 'patients' | 'visits' | 'appointments', documents: Record<string, unknown>[]): Promise<void> {
  if (documents.length === 0) return;
  const { errors } = await writePulledDocuments(name, db[name] as never, documents);
  if (errors.length > 0) throw new Error(`${WRITE_REFUSED}${name}: ${errors.map((e) => e.id).join(', ')}`);
}

async function fetchFromHub(db: ClinicDatabase, patientId: string, hubBaseUrl: string, clinicId: string): Promise<HydrationResult> {
  // The signed pulls need the hub's instance and request epoch, which its /status hands out: a
  // page opened before this run has spoken to the hub would otherwise be refused.
  await hubGet(hubBaseUrl, '/status', clinicId);
  const single = await lanSyncPull(pullArgs(hubBaseUrl, clinicId, 'patients', { filterMode: 'single-doc', docId: patientId, limit: 1 }));
  const hubPatient = single.documents?.[0];
  if (!hubPatient) throw new Error(NO_HUB_DOC + patientId);
  if (hubPatient._deleted === true) {
    await writeAll(db, 'patients', [hubPatient]);
    log('tombstone-resolved', { patientId });
    return { status: 'deleted' };
  }
  const byPatient = { filterMode: 'by-patient', patientId, limit: BY_PATIENT_LIMIT };
  const [visits, appointments] = await Promise.all([
    lanSyncPull(pullArgs(hubBaseUrl, clinicId, 'visits', byPatient)),
    lanSyncPull(pullArgs(hubBaseUrl, clinicId, 'appointments', byPatient)),
  ]);
  const visitDocs = visits.documents ?? [];
  const appointmentDocs = appointments.documents ?? [];
  // The patient last: once it is stored here the page shows it and a later request finds it, so
  // its visits and appointments must be in first (a refused write leaves the patient absent, and
  // the queued request fetches everything again).
  await writeAll(db, 'visits', visitDocs);
  await writeAll(db, 'appointments', appointmentDocs);
  await writeAll(db, 'patients', [hubPatient]);
  log('write-through', { patientId, visits: visitDocs.length, appointments: appointmentDocs.length });
  // The patient as stored here: a copy merged with a local one is what the page shows.
  const stored = await getIncludingDeleted(db.patients, patientId);
  if (!stored) throw new Error(`${WRITE_REFUSED}patients: ${patientId}`);
  return stored._deleted ? { status: 'deleted' } : { status: 'present', patient: stored };
}

function queueOffline(entry: QueuedHydration): HydrationResult {
  queue.set(entry.patientId, entry);
  startDrainWatch();
  scheduleRetry();
  log('queued-offline', { patientId: entry.patientId });
  return { status: 'queued' };
}

export async function hydratePatient(
  db: ClinicDatabase,
  patientId: string,
  onProgress?: (report: HydrationReport) => void,
): Promise<HydrationResult> {
  const stored = await getIncludingDeleted(db.patients, patientId);
  if (stored) {
    const result: HydrationResult = stored._deleted ? { status: 'deleted' } : { status: 'present', patient: stored };
    onProgress?.(result);
    return result;
  }
  onProgress?.({ status: 'hydrating' });
  const clinicId = getClinicId();
  const entry: QueuedHydration = { db, patientId, requestedAt: Date.now(), onProgress };
  const hub = lookupLanHost(clinicId);
  if (!hub) return queueOffline(entry);
  try {
    const result = await fetchFromHub(db, patientId, `http://${hub.ip}:${hub.port}`, clinicId);
    onProgress?.(result);
    return result;
  } catch (err) {
    log('fetch-failed-queuing', { patientId, error: errorMessage(err) });
    return queueOffline(entry);
  }
}

async function drain(): Promise<void> {
  if (draining || queue.size === 0) return;
  draining = true;
  try {
    const entries = [...queue.values()];
    queue.clear();
    for (const entry of entries) {
      try {
        await hydratePatient(entry.db, entry.patientId, entry.onProgress);
      } catch (err) {
        queue.set(entry.patientId, entry);
        log('drain-entry-failed-requeued', { patientId: entry.patientId, error: errorMessage(err) });
      }
    }
  } finally {
    draining = false;
  }
}

function drainLogged(): void {
  drain().catch((err: unknown) => log('drain-failed', { error: errorMessage(err) }));
}

/**
 * Drains when sync starts: on an update that says "syncing" after one that did not (the status is
 * published on every pulled page, and a fetch per page would ask the hub again and again).
 */
function startDrainWatch(): void {
  if (drainWatch) return;
  let syncing = syncStatus.getValue().state === 'syncing';
  drainWatch = syncStatus.subscribe((status) => {
    const now = status.state === 'syncing';
    if (now && !syncing) drainLogged();
    syncing = now;
  });
}

/** While requests wait and sync runs, they are tried again every HYDRATION_RETRY_MS. */
function scheduleRetry(): void {
  if (retryTimer) return;
  retryTimer = setTimeout(() => {
    retryTimer = null;
    if (queue.size === 0) return;
    if (syncStatus.getValue().state === 'syncing') drainLogged();
    scheduleRetry();
  }, HYDRATION_RETRY_MS);
}

/** Empties the queue and ends the drain watch (the replication teardown). */
export function resetHydrationQueue(): void {
  queue.clear();
  drainWatch?.unsubscribe();
  drainWatch = null;
  if (retryTimer) clearTimeout(retryTimer);
  retryTimer = null;
}

/** The patients waiting for a hub (tests and diagnostics). */
export function queuedHydrations(): string[] {
  return [...queue.keys()];
}
