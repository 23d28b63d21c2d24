/**
 * The sync runtime's hooks into an opened clinic database: election wiring and pending counts, the
 * conflict resolver's database and the review queue. The replication layer fills these in; the
 * start-up sequence already calls them in their order.
 */

import type { ClinicDatabase } from '../../db';

export function setConflictDatabase(_db: ClinicDatabase): void {
  // The conflict resolver arrives with replication.
}

export async function rehydrateConflictQueue(_db: ClinicDatabase): Promise<void> {
  // No review queue yet.
}

export function wireSyncRuntime(_db: ClinicDatabase): void {
  // No replication runtime yet.
}
