/**
 * Sync at launch: resuming the hub on a device that hosted, or reconnecting a joiner to its hub, and
 * the first hub start of a new clinic. The replication layer builds these; the start-up sequence
 * calls them after every open.
 */

import type { ClinicDatabase } from '../../db';

export type PromoteOutcome = 'not-supported' | 'already-hosting' | 'yielded' | 'left-clinic' | 'no-clinic-key' | 'promoted';

/**
 * Whether this build's web UI hosts the clinic's sync hub: while promotion answers "not-supported"
 * nothing here starts or resumes a hub, and the settings say so.
 */
export const HUB_HOSTING_SUPPORTED = false;

/** The afterOpen step of a returning unlock. */
export async function resumeSyncAtLaunch(_db: ClinicDatabase, _clinicId: string): Promise<void> {
  // Replication is not built yet: nothing to resume.
}

export async function promoteThisDevice(_db: ClinicDatabase, _clinicId: string): Promise<PromoteOutcome> {
  return 'not-supported';
}

export function stopJoinerRetry(): void {
  // No joiner retry runs yet.
}
