/**
 * Leg activity: when each wired collection last pulled or pushed, the verdict whether all of them
 * still flow (each within the last 60 s), and the leg log lines ("lan-sync-leg") that trace each
 * pull and push.
 */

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

/** At debug for lines that come with every change another device makes (the live hints' re-syncs). */
export function logLeg(leg: LegName, fields: Record<string, unknown>, level: 'info' | 'debug' = 'info'): void {
  (level === 'debug' ? console.debug : console.info)('[Morvid]', { context: 'lan-sync-leg', leg, ...fields });
}
