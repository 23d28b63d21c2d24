/**
 * The parts of LAN sync that the replication engine and the runtime wiring call but that live in
 * modules of their own: the hub monitors and reconnect (health ping, poll tick, joiner and host
 * loopback retries), the convergence probe and first-pass verification, the history back-fill and
 * patient hydration, and the device roster (its reaping clock, the primary mark, presence).
 * Each entry here is inert until its module is built; the module then takes its place by being
 * re-exported from here, so the engine's calls stay where they are.
 */

import type { ClinicDatabase } from '../../db';
import type { LanSyncTarget, UpdatedAtRange } from './replication/engineState';
import { hubGet } from './replication/hubCommands';

// ---- hub monitors and reconnect ----

export function startHubMonitors(_target: LanSyncTarget): void {}

/** Also stops the convergence probe and clears its verdicts. */
export function stopHubMonitors(): void {}

/** Reconnects through the newest last-known hub, else discovery and the retry loop. */
export function joinerRetryTick(_db: ClinicDatabase, _clinicId: string): void {}

/** One reconnect through the last-known hub, else discovery; whether replication runs afterwards. */
export async function attemptJoinerReconnect(_db: ClinicDatabase, _clinicId: string): Promise<boolean> {
  return false;
}

/** One attempt now, then every 15-30 s until replication runs. */
export function startJoinerRetry(_db: ClinicDatabase, _clinicId: string): void {}

export function stopJoinerRetry(): void {}

/** Restarts replication to this device's own hub every 15-30 s, the pre-step before each attempt. */
export function startHostLoopbackRetry(_db: ClinicDatabase, _hubBaseUrl: string, _clinicId: string, _preStep?: () => Promise<void>): void {}

export function stopHostLoopbackRetry(): void {}

/** Whether the hub answers /health. */
export function isHubHealthy(hubBaseUrl: string, clinicId: string): Promise<boolean> {
  return hubGet(hubBaseUrl, '/health', clinicId).then(
    () => true,
    () => false,
  );
}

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

/** The clinic's other rows lose isPrimary, this device's row gains it. */
export async function makePrimaryDevice(_db: ClinicDatabase, _deviceId: string, _clinicId: string): Promise<void> {}

/** This device's presence: its row's lastSeen becomes now. */
export async function touchDeviceLastSeen(_db: ClinicDatabase, _deviceId: string): Promise<void> {}

/** Mirrors everything from the hub again (checkpoints and back-fill cursor reset). */
export async function resyncDevice(_db: ClinicDatabase, _hubBaseUrl: string, _clinicId: string): Promise<void> {}
