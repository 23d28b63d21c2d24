/**
 * The duplicate-detection blind index: its key from the database password and the back-fill over
 * the patients. Built with duplicate detection; until then there is nothing to back-fill.
 */

import type { ClinicDatabase } from '../../db';

export async function deriveBlindIndexKey(_password: string): Promise<CryptoKey | null> {
  return null;
}

export async function runDedupBackfill(
  _db: ClinicDatabase,
  _key: CryptoKey | null,
  _onProgress: (done: number, total: number) => void,
): Promise<void> {
  // No patients to index yet.
}
