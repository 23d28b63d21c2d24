/**
 * After every finished open: the boot smoke test, four queries the first pages need, whose first
 * failure replaces the application by the diagnostic screen; and the storage reclaim watcher, which
 * checks the free disk space and removes stale replication-checkpoint storages in the background.
 */

import type { ClinicDatabase } from '../../db';
import { invoke } from '../desktop';
import { errorMessage, logInfo } from '../log';
import { cleanupStaleReplicationMeta, syncStatus, type NonceInfo } from '../sync';

export type SmokeQueryName = 'patientsCount' | 'todayVisitsCount' | 'todayAppointments' | 'recentPatients' | 'unknown';

export type SmokeTestResult =
  | { ok: true; durationMs: number }
  | { ok: false; error: unknown; queryName: SmokeQueryName; code?: string; durationMs: number };

const DAY_MS = 86_400_000;
export const LOW_DISK_BYTES = 524_288_000;

/** The error's code when it is an object whose code is text. */
export function errorCodeOf(error: unknown): string | undefined {
  const code = typeof error === 'object' && error !== null ? (error as { code?: unknown }).code : undefined;
  return typeof code === 'string' ? code : undefined;
}

export async function runSmokeTest(db: ClinicDatabase): Promise<SmokeTestResult> {
  const started = performance.now();
  const elapsed = () => Math.round(performance.now() - started);
  let current: SmokeQueryName = 'unknown';
  try {
    const midnight = new Date();
    midnight.setHours(0, 0, 0, 0);
    const dayStart = midnight.getTime();
    const dayEnd = dayStart + DAY_MS - 1;
    const queries: [SmokeQueryName, () => Promise<unknown>][] = [
      ['patientsCount', () => db.patients.count().exec()],
      ['todayVisitsCount', () => db.visits.count({ selector: { visitDate: { $gte: dayStart, $lte: dayEnd } } }).exec()],
      [
        'todayAppointments',
        () =>
          db.appointments
            .find({ selector: { startTime: { $gte: dayStart, $lte: dayEnd }, status: { $ne: 'cancelled' } }, sort: [{ startTime: 'asc' }] })
            .exec(),
      ],
      ['recentPatients', () => db.patients.find({ sort: [{ createdAt: 'desc' }], limit: 5 }).exec()],
    ];
    for (const [name, query] of queries) {
      current = name;
      await query();
    }
  } catch (error) {
    const code = errorCodeOf(error);
    const durationMs = elapsed();
    logInfo({ context: 'smokeTest', action: 'failed', queryName: current, code, durationMs });
    return { ok: false, error, queryName: current, ...(code === undefined ? {} : { code }), durationMs };
  }
  const durationMs = elapsed();
  logInfo({ context: 'smokeTest', action: 'complete', durationMs, ok: true });
  return { ok: true, durationMs };
}

const watched = new WeakSet<ClinicDatabase>();

function reclaimLog(action: string, fields: Record<string, unknown> = {}): void {
  logInfo({ context: 'reclaim', action, ...fields });
}

async function reclaimPass(db: ClinicDatabase, clinicId: string): Promise<void> {
  try {
    const freeBytes = await invoke<number>('get_free_disk_space');
    if (typeof freeBytes === 'number' && freeBytes >= 0 && freeBytes < LOW_DISK_BYTES) reclaimLog('low-disk', { freeBytes });
  } catch (err) {
    reclaimLog('disk-probe-failed', { error: errorMessage(err) });
  }
  if (!clinicId) {
    reclaimLog('skipped-no-clinic-id');
    return;
  }
  let nonce: NonceInfo = { kind: 'unknown' };
  try {
    const status = await invoke<{ running?: boolean; bootNonce?: string } | null>('get_hub_status');
    if (status?.running === true && typeof status.bootNonce === 'string') nonce = { kind: 'live', bootNonce: status.bootNonce };
  } catch (err) {
    reclaimLog('hub-status-probe-failed', { error: errorMessage(err) });
    reclaimLog('skipped-hub-status-probe-failed');
    return;
  }
  const names = Object.keys(db.collections);
  reclaimLog('churn-pass-start', { collections: names.length, hasLiveLocalHubNonce: nonce.kind === 'live' });
  for (const name of names) {
    await cleanupStaleReplicationMeta(db, clinicId, name, nonce, () => syncStatus.getValue().state === 'idle');
    await new Promise((resolve) => setTimeout(resolve, 0));
  }
  reclaimLog('churn-pass-summary', { collections: names.length });
}

/** Starts the background pass once per database object. */
export function startReclaimWatcher(db: ClinicDatabase, clinicId: string): void {
  if (watched.has(db)) return;
  watched.add(db);
  reclaimPass(db, clinicId).catch((err: unknown) => reclaimLog('watcher-run-failed', { error: errorMessage(err) }));
}
