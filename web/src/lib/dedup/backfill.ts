/**
 * The blind-index back-fill: after each database open, every live patient stored without a
 * dedupKeyHash (created while no key was held, or imported) is hashed, 500 at a time. Patients
 * created meanwhile without a hash are taken up by the same loop, so done may end above total.
 */

import type { RxCollection } from 'rxdb';
import { countLive, findLive, type PatientDoc } from '../../db';
import { logDebug } from '../log';
import { computeDedupKeyHash } from './blindIndex';

export const BACKFILL_BATCH = 500;

export async function backfillDedupKeyHashes(
  patients: RxCollection<PatientDoc>,
  key: CryptoKey,
  onProgress: (done: number, total: number) => void,
  batchSize: number = BACKFILL_BATCH,
  /** Awaited between two batches: the screens' own reads and writes go first. */
  between: () => Promise<void> = () => Promise.resolve(),
): Promise<void> {
  const unhashed = { selector: { dedupKeyHash: '' } };
  const total = await countLive(patients, unhashed).exec();
  let done = 0;
  for (let first = true; ; first = false) {
    if (!first) await between();
    const batch = await findLive(patients, { ...unhashed, limit: batchSize }).exec();
    if (batch.length === 0) return;
    await Promise.all(
      batch.map(async (doc) => {
        const hash = await computeDedupKeyHash(key, {
          phone: doc.phone,
          fullName: doc.fullName,
          fatherName: doc.fatherName,
          yearOfBirth: doc.yearOfBirth,
        });
        // The hash alone: updatedAt stays, the write hooks stamp the clock and audit the save.
        await doc.incrementalPatch({ dedupKeyHash: hash });
      }),
    );
    done += batch.length;
    onProgress(done, total);
    // Progress of a long pass: the console's, not the log file's (its end is logged by the caller).
    logDebug({ context: 'dedup-backfill', done, total });
  }
}
