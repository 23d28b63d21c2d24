/**
 * The parts of LAN sync that the replication engine and the runtime wiring call but that live in
 * modules of their own: the hub monitors and reconnect (health ping, poll tick, joiner and host
 * loopback retries), the convergence probe and first-pass verification, the history back-fill and
 * patient hydration, the roster's reaping clock, and the host role with promotion and demotion.
 * Each entry here is inert until its module is built; the module then takes its place by being
 * re-exported from here, so the engine's calls stay where they are.
 */

import type { ClinicDatabase } from '../../db';
import type { LanSyncTarget, UpdatedAtRange } from './replication/engineState';

export { promoteThisDevice, stopJoinerRetry } from './resume';

// ---- hub monitors and reconnect ----

export function startHubMonitors(_target: LanSyncTarget): void {}

/** Also stops the convergence probe and clears its verdicts. */
export function stopHubMonitors(): void {}

/** Reconnects through the newest last-known hub, else discovery and the retry loop. */
export function joinerRetryTick(_db: ClinicDatabase, _clinicId: string): void {}

export function stopHostLoopbackRetry(): void {}

// ---- convergence ----

export interface ConvergenceProbeOptions {
  db: ClinicDatabase;
  hubBaseUrl: string;
  clinicId: string;
  collections: string[];
}

/** Returns the probe's stop function. */
export function startConvergenceProbe(_options: ConvergenceProbeOptions): () => void {
  return () => {};
}

export interface VerifyOptions {
  db: ClinicDatabase;
  hubBaseUrl: string;
  clinicId: string;
}

/** Compares this device's digest of a range with the hub's, with retries. */
export async function verifyConvergence(_collection: string, _range: UpdatedAtRange, _options: VerifyOptions): Promise<void> {}

// ---- back-fill, hydration, roster ----

export function clearBackfillCounts(): void {}

export function resetHydrationQueue(): void {}

/** The next target's first poll tick runs the reaper again. */
export function resetReapingClock(): void {}

// ---- host role ----

/** Returns the watcher's stop function. */
export function startHostRoleWatcher(): () => void {
  return () => {};
}

export async function demoteThisDevice(
  _db: ClinicDatabase,
  _clinicId: string,
  _options: { expectedWinnerDeviceId?: string },
): Promise<void> {}
