/**
 * Leg activity: when each wired collection last pulled or pushed, the verdict whether all of them
 * still flow (each within the last 60 s), and the leg log lines ("lan-sync-leg") that trace each
 * pull and push.
 */

import { logInfoOnChange, resetLoggedStatesUnder } from '../../log';
import { wiredReplications } from '../replication/engineState';

export const LEG_STALE_MS = 60_000;

const activity = new Map<string, number>();

export function markLegActivity(collection: string, now: number = Date.now()): void {
  activity.set(collection, now);
}

/** True while every wired collection pulled or pushed within the last 60 s; true with nothing wired. */
export function legsFlowingAt(now: number = Date.now()): boolean {
  for (const collection of wiredReplications().keys()) {
    const at = activity.get(collection);
    if (at === undefined || now - at > LEG_STALE_MS) return false;
  }
  return true;
}

export function legActivitySnapshot(): Record<string, number> {
  const snapshot: Record<string, number> = {};
  for (const collection of wiredReplications().keys()) {
    const at = activity.get(collection);
    if (at !== undefined) snapshot[collection] = at;
  }
  return snapshot;
}

export function clearLegActivity(): void {
  activity.clear();
  // A new run of the sync writes its legs' first states again.
  resetLoggedStatesUnder(LEG_STATE_KEY);
}

export type LegName =
  | 'pull-enter'
  | 'pull-exit'
  | 'pull-received'
  | 'push'
  | 'resync-tick'
  | 'host-loopback-resume'
  | 'host-loopback-resume-retry'
  | 'joiner-reconnect-fast-path'
  | 'joiner-reconnect-rediscovered'
  | 'host-start'
  | 'joiner-start';

/**
 * The legs that come with every poll and every push: written when their state changes (a pull's
 * outcome, the first pass ending, a collection starting to receive or send), not each time, so an
 * idle device's log does not grow with its polls. Counters and clock readings are not state.
 */
const ROUTINE_LEGS: ReadonlySet<LegName> = new Set(['pull-enter', 'pull-exit', 'pull-received', 'push', 'resync-tick']);
const LEG_STATE_KEY = 'lan-sync-leg:';
const ROUTINE_VOLATILE = ['tick', 'count', 'drainRun', 'checkpointUpdatedAt', 'checkpointSeq', 'batchSize'] as const;

export function logLeg(leg: LegName, fields: Record<string, unknown>): void {
  const line = { context: 'lan-sync-leg', leg, ...fields };
  if (!ROUTINE_LEGS.has(leg)) {
    console.info('[Morvid]', line);
    return;
  }
  const collection = typeof fields.collection === 'string' ? fields.collection : '';
  logInfoOnChange(`${LEG_STATE_KEY}${leg}:${collection}`, line, ROUTINE_VOLATILE);
}
