/**
 * The replication's waits: the facility's retry delay after a failed pull or push (5 s plus a
 * random part below 5 s, drawn once per collection when it is wired), the re-sync after a pulled
 * write failed, and the retry of a walk that pushes this device's documents to a new hub instance.
 * Tests that run whole sync histories shorten them (setReplicationTimings); nothing else does.
 */

export interface ReplicationTimings {
  retryBaseMs: number;
  retrySpreadMs: number;
  resyncAfterFailedWriteMs: number;
  reseedRetryMs: number;
}

export const SPECIFIED_REPLICATION_TIMINGS: Readonly<ReplicationTimings> = Object.freeze({
  retryBaseMs: 5_000,
  retrySpreadMs: 5_000,
  resyncAfterFailedWriteMs: 2_000,
  reseedRetryMs: 5_000,
});

let timings: ReplicationTimings = { ...SPECIFIED_REPLICATION_TIMINGS };

export function replicationTimings(): Readonly<ReplicationTimings> {
  return timings;
}

/** Test setting: replaces the named values (the others keep theirs); no argument restores all. */
export function setReplicationTimings(values?: Partial<ReplicationTimings>): void {
  timings = values ? { ...timings, ...values } : { ...SPECIFIED_REPLICATION_TIMINGS };
}
