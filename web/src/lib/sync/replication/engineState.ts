/**
 * The replication engine's state, one per web view: the hub it replicates through, the wired
 * replications, the hub instance it connected to, the first-pass bookkeeping and the counters of the
 * pull log. A leaf module: the status, monitors, convergence and back-fill read it; only the engine
 * (engine.ts and its handlers) writes it.
 */

import { Subject } from 'rxjs';
import type { RxReplicationState } from 'rxdb/plugins/replication';
import type { ClinicDatabase } from '../../../db';

export interface LanSyncTarget {
  db: ClinicDatabase;
  hubBaseUrl: string;
  clinicId: string;
}

/** The hub's place in a pulled page: what the next pull continues after. */
export interface HubCheckpoint {
  id: string;
  updatedAt: number;
  seq: number;
}

export type WiredReplication = RxReplicationState<Record<string, unknown>, HubCheckpoint>;

/** An inclusive span of updatedAt values. */
export interface UpdatedAtRange {
  minUpdatedAt: number;
  maxUpdatedAt: number;
}

export const engine = {
  target: null as LanSyncTarget | null,
  wired: new Map<string, WiredReplication>(),
  connectedHubNonce: null as string | null,
  /** The nonce the hub named at the start (null: it named none, and a forced one stands in). */
  namedHubNonce: null as string | null,
  suspended: false,
  /**
   * Raised by every teardown. A start remembers it and gives up after any wait that saw it change,
   * so a teardown during a start leaves nothing of that start running.
   */
  generation: 0,
  pass1DoneCollections: new Set<string>(),
  pass1Ranges: new Map<string, UpdatedAtRange>(),
  /**
   * Per collection in its first pass: the hub's count taken into the progress total, and how many
   * of its documents the pass pulled. The pass pulls the working set only, so when it ends the
   * rest of the count is taken as done (the history comes by the back-fill, which shows its own).
   */
  pass1Progress: new Map<string, { counted: number; pulled: number }>(),
  drainRuns: new Map<string, number>(),
  /** Raised by the poll tick and the re-sync after a reconnect; logged by the pull handler. */
  tick: 0,
  /** The walks that give a new hub instance this device's documents (reseed.ts). */
  reseeds: new Set<Promise<void>>(),
};

/** Emits a collection's name when its first (working-set) pass has ended. */
export const pass1Completions = new Subject<string>();

export function currentTarget(): LanSyncTarget | null {
  return engine.target;
}

export function isReplicating(): boolean {
  return engine.wired.size > 0;
}

export function wiredCount(): number {
  return engine.wired.size;
}

export function wiredReplications(): ReadonlyMap<string, WiredReplication> {
  return engine.wired;
}

export function connectedHubNonce(): string | null {
  return engine.connectedHubNonce;
}

export function namedHubNonce(): string | null {
  return engine.namedHubNonce;
}

export function pass1DoneCollections(): ReadonlySet<string> {
  return engine.pass1DoneCollections;
}

/** Settles when every walk that pushes this device's documents to a new hub instance has ended. */
export async function reseedsSettled(): Promise<void> {
  while (engine.reseeds.size > 0) await Promise.all([...engine.reseeds]);
}

export function nextTick(): number {
  engine.tick += 1;
  return engine.tick;
}
