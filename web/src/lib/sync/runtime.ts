/**
 * The sync runtime's hooks into an opened clinic database, called by the start-up in this order:
 * the conflict resolver's database, the review queue reloaded from it, then the runtime wiring.
 * Loading this module also registers the replicated collections' conflict handlers.
 */

import type { ClinicDatabase } from '../../db';
import './conflicts/register';

export { rehydrateConflictQueue, setConflictDatabase } from './conflicts/conflictQueue';

export function wireSyncRuntime(_db: ClinicDatabase): void {
  // No replication runtime yet.
}
