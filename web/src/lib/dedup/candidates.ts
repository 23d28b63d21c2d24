/** Exact duplicates by blind index: which of a list of hashes a live patient already holds. */

import type { RxCollection } from 'rxdb';
import { findLive, scanLiveFields, type PatientDoc } from '../../db';
import { logInfo } from '../log';

/**
 * Past this many hashes the clinic's hashes are read once (one pass over the live patients' hash
 * field) rather than asked for in batches: each batch's query costs a pass of its own.
 */
export const HASH_SCAN_THRESHOLD = 1000;

export async function findCandidatesByHash(
  patients: RxCollection<PatientDoc>,
  hashes: readonly string[],
  batchSize = 500,
): Promise<Map<string, string>> {
  const found = new Map<string, string>();
  const wanted = hashes.filter((h) => h !== '');
  if (wanted.length > HASH_SCAN_THRESHOLD) {
    const asked = new Set(wanted);
    await scanLiveFields(patients, ['id', 'dedupKeyHash'], 2000, (docs) => {
      for (const doc of docs) if (doc.dedupKeyHash && asked.has(doc.dedupKeyHash) && doc.id) found.set(doc.dedupKeyHash, doc.id);
    });
  } else {
    for (let start = 0; start < wanted.length; start += batchSize) {
      const slice = wanted.slice(start, start + batchSize);
      const docs = await findLive(patients, { selector: { dedupKeyHash: { $in: slice } } }).exec();
      for (const doc of docs) found.set(doc.dedupKeyHash, doc.id);
    }
  }
  logInfo({ context: 'import-dedup', action: 'findCandidatesByHash', incomingCount: hashes.length, matchCount: found.size });
  return found;
}
