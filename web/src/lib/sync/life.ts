/**
 * The sync's life as the parts around it see it: the narrow interface through which the hub
 * monitors, the reconnects, the election, failover and leaving a clinic ask the one owner of the
 * sync's life (owner.ts: the replication engine's start and teardown, the promotion of this
 * device) to start, stop, re-sync or promote. They report here instead of importing the engine, so
 * the engine can call them without a circle; what they read of the current target and the wired
 * replications stays in replication/engineState.ts.
 *
 * A leaf: it imports types only. The owner is set once, when owner.ts loads (runtime.ts and the
 * public index load it); a call before that is a wiring fault and throws.
 */

import type { ClinicDatabase } from '../../db';

export type TeardownCaller =
  | 'rediscovery-reconnect'
  | 'demoted-pull-only-repoint'
  | 'demoted-push-refusal-repoint'
  | 'restart-different-hub-repoint'
  | 'start-failure-rollback'
  | 'start-failure-terminal'
  | 'suspend-wrapper'
  | 'leave-clinic'
  | 'repair-clinic-repair'
  | 'handle';

export interface TeardownOptions {
  reason?: string;
  preservePass1State?: boolean;
}

export interface LanSyncHandle {
  cancel(): Promise<void>;
}

export interface ResyncOptions {
  skip?: ReadonlySet<string>;
  source?: 'reconnect' | 'hint';
}

export type PromoteOutcome = 'not-supported' | 'already-hosting' | 'yielded' | 'left-clinic' | 'no-clinic-key' | 'promoted';

/** What the owner of the sync's life does when it is asked. */
export interface SyncLife {
  /** Starts replication to a hub (serialised; resolves however the start ended). */
  start(db: ClinicDatabase, hubBaseUrl: string, clinicId: string): Promise<LanSyncHandle>;
  /** Tears every replication and monitor down; callable when idle. */
  stop(caller: TeardownCaller, options?: TeardownOptions): Promise<void>;
  /** Every wired replication pulls from its checkpoint. */
  resync(options?: ResyncOptions): void;
  /** Makes this device the clinic's host, or follows a live incumbent (single-flight). */
  promote(db: ClinicDatabase, clinicId: string): Promise<PromoteOutcome>;
  /** This device leaves the clinic: replication and a hub here stop, the clinic's hubs are forgotten. */
  leaveClinic(clinicId: string): Promise<void>;
}

let owner: SyncLife | null = null;

/** Sets the owner of the sync's life (owner.ts, once). */
export function ownSyncLife(next: SyncLife): void {
  owner = next;
}

function theOwner(): SyncLife {
  if (!owner) throw new Error('LAN sync has no owner: load lib/sync/owner before starting sync');
  return owner;
}

/** The reports and requests of the parts around the sync, passed to its owner. */
export const syncLife: SyncLife = {
  start: (db, hubBaseUrl, clinicId) => theOwner().start(db, hubBaseUrl, clinicId),
  stop: (caller, options) => theOwner().stop(caller, options),
  resync: (options) => theOwner().resync(options),
  promote: (db, clinicId) => theOwner().promote(db, clinicId),
  leaveClinic: (clinicId) => theOwner().leaveClinic(clinicId),
};
