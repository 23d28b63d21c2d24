/**
 * The review screens' view of the conflict queue: the pending entries, the number resolved, the
 * log of decisions, and the write-back of a choice against the open clinic database.
 */

import { useCallback, useSyncExternalStore } from 'react';
import { useDatabase } from '../../dbContext';
import {
  getConflictResolutions,
  getPendingConflicts,
  getResolvedConflictCount,
  subscribeConflictQueue,
  subscribeConflictResolutions,
  type ConflictEntry,
  type ConflictResolution,
} from './conflictQueue';
import { resolveConflictWithChoice, type ConflictChoice, type ResolveOutcome } from './resolveChoice';

export interface UseConflicts {
  conflicts: readonly ConflictEntry[];
  pendingCount: number;
  resolvedCount: number;
  auditLog: readonly ConflictResolution[];
  resolveConflictWithChoice: (conflictId: string, choice: ConflictChoice, options?: { force?: boolean }) => Promise<ResolveOutcome>;
}

// The log array itself grows in place; a fresh copy per change lets the view see a new value.
let logSnapshot: readonly ConflictResolution[] = [];
let logSnapshotLength = -1;
function resolutionLogSnapshot(): readonly ConflictResolution[] {
  const log = getConflictResolutions();
  if (log.length !== logSnapshotLength) {
    logSnapshot = [...log];
    logSnapshotLength = log.length;
  }
  return logSnapshot;
}

export function useConflicts(): UseConflicts {
  const { db, dedupHmacKey } = useDatabase();
  const conflicts = useSyncExternalStore(subscribeConflictQueue, getPendingConflicts);
  const resolvedCount = useSyncExternalStore(subscribeConflictQueue, getResolvedConflictCount);
  const auditLog = useSyncExternalStore(subscribeConflictResolutions, resolutionLogSnapshot);
  const resolve = useCallback(
    (conflictId: string, choice: ConflictChoice, options?: { force?: boolean }) =>
      resolveConflictWithChoice({ db, pending: getPendingConflicts(), dedupKey: dedupHmacKey }, conflictId, choice, options),
    [db, dedupHmacKey],
  );
  return { conflicts, pendingCount: conflicts.length, resolvedCount, auditLog, resolveConflictWithChoice: resolve };
}
