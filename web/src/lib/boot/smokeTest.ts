/**
 * The boot smoke test and the storage reclaim watcher run after every finished open. Their bodies
 * arrive with the diagnostic screen; until then the smoke test passes and nothing is reclaimed.
 */

import type { ClinicDatabase } from '../../db';

export type SmokeTestResult = { ok: true } | { ok: false; queryName: string; code: string; error: string };

export async function runSmokeTest(_db: ClinicDatabase): Promise<SmokeTestResult> {
  return { ok: true };
}

export function startReclaimWatcher(_db: ClinicDatabase, _clinicId: string): void {
  // Nothing to reclaim yet.
}
