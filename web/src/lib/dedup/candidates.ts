/** Exact duplicates by blind index: which of a list of hashes a live patient already holds. */

import type { RxCollection } from 'rxdb';
import { findLive, type PatientDoc } from '../../db';
import { logInfo } from '../log';

export async function findCandidatesByHash(
  patients: RxCollection<PatientDoc>,
  hashes: readonly string[],
  batchSize = 500,
): Promise<Map<string, string>> {
  const found = new Map<string, string>();
  for (let start = 0; start < hashes.length; start += batchSize) {
    const slice = hashes.slice(start, start + batchSize).filter((h) => h !== '');
    if (slice.length === 0) continue;
    const docs = await findLive(patients, { selector: { dedupKeyHash: { $in: slice } } }).exec();
    for (const doc of docs) found.set(doc.dedupKeyHash, doc.id);
  }
  logInfo({ context: 'import-dedup', action: 'findCandidatesByHash', incomingCount: hashes.length, matchCount: found.size });
  return found;
}
