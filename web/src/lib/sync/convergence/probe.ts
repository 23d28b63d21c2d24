/**
 * The convergence probe: while replication runs it walks the wired collections in turn, one per
 * tick so that a round of all of them takes a minute, and checks whether this device holds what
 * the hub holds over the last 15 minutes (the three collections without updatedAt by their counts).
 * Each collection keeps a verdict; two divergences in a row make it stale, and a stale collection
 * makes the overall verdict "stale", from which the host role learns that this device has fallen
 * behind. During the first pass a collection is left alone for its first five rounds.
 */

import type { RxCollection } from 'rxdb';
import type { ClinicDatabase } from '../../../db';
import { errorMessage, logInfo } from '../../log';
import { isCountCompared } from '../collections';
import { currentTarget } from '../replication/engineState';
import { hubGet } from '../replication/hubCommands';
import { patchSyncStatus, syncStatus } from '../status/syncStatus';
import { compareDigest, countStoredDocuments } from './digest';

export type ProbeVerdict = 'unprobed' | 'converged' | 'stale';

export interface ProbeState {
  verdict: ProbeVerdict;
  consecutiveDivergences: number;
  gatedRounds: number;
}

export interface ConvergenceProbeOptions {
  db: ClinicDatabase;
  hubBaseUrl: string;
  clinicId: string;
  collections: string[];
}

export const PROBE_ROUND_MS = 60_000;
export const PROBE_WINDOW_MS = 900_000;
export const PROBE_MAX_GATED_ROUNDS = 5;
export const STALE_AFTER_DIVERGENCES = 2;
export const COUNT_MISSING = 'hub /count response missing a numeric count';

const states = new Map<string, ProbeState>();
let stopCurrent: (() => void) | null = null;

function stateOf(name: string): ProbeState {
  let state = states.get(name);
  if (!state) {
    state = { verdict: 'unprobed', consecutiveDivergences: 0, gatedRounds: 0 };
    states.set(name, state);
  }
  return state;
}

/** A copy of the per-collection states (for the devices screen and tests). */
export function probeStates(): ReadonlyMap<string, ProbeState> {
  return new Map([...states].map(([name, s]) => [name, { ...s }]));
}

interface Observation {
  match: boolean;
  empty: boolean;
  details: Record<string, unknown>;
}

async function observe(name: string, collection: RxCollection, hubBaseUrl: string, clinicId: string): Promise<Observation> {
  if (isCountCompared(name)) {
    const reply = await hubGet<{ count?: unknown }>(hubBaseUrl, `/${name}/count`, clinicId);
    const hubCount = reply?.count;
    if (typeof hubCount !== 'number' || !Number.isFinite(hubCount)) throw new Error(COUNT_MISSING);
    const localCount = await countStoredDocuments(collection);
    return { match: localCount === hubCount, empty: localCount === 0 && hubCount === 0, details: { localCount, hubCount } };
  }
  const now = Date.now();
  const result = await compareDigest(name, now - PROBE_WINDOW_MS, now, { collection, hubBaseUrl, clinicId });
  return {
    match: result.match,
    empty: result.localCount === 0 && result.hubCount === 0,
    details: { localDigest: result.localDigest, hubDigest: result.hubDigest, localCount: result.localCount, hubCount: result.hubCount },
  };
}

function overallVerdict(collections: readonly string[]): ProbeVerdict {
  const verdicts = collections.map((name) => states.get(name)?.verdict ?? 'unprobed');
  if (verdicts.includes('stale')) return 'stale';
  if (verdicts.includes('unprobed')) return 'unprobed';
  return 'converged';
}

async function probeTick(name: string, collections: readonly string[]): Promise<void> {
  const target = currentTarget();
  if (!target) {
    logInfo({ context: 'lan-sync', action: 'probe-skipped-cancelled' });
    return;
  }
  const state = stateOf(name);
  if (syncStatus.getValue().pass1Hint === true && state.gatedRounds < PROBE_MAX_GATED_ROUNDS) {
    state.gatedRounds += 1;
    return;
  }
  const collection = (target.db.collections as unknown as Record<string, RxCollection | undefined>)[name];
  let observation: Observation;
  try {
    if (!collection) throw new Error(`no local collection ${name}`);
    observation = await observe(name, collection, target.hubBaseUrl, target.clinicId);
  } catch (err) {
    observation = { match: false, empty: false, details: { error: errorMessage(err) } };
  }
  // The probe may have been stopped (a teardown) while the comparison ran.
  if (states.get(name) !== state) return;
  const from = state.verdict;
  if (observation.match) {
    if (!observation.empty) {
      state.verdict = 'converged';
      state.consecutiveDivergences = 0;
    }
  } else {
    state.consecutiveDivergences += 1;
    if (state.consecutiveDivergences >= STALE_AFTER_DIVERGENCES) state.verdict = 'stale';
  }
  const convergence = overallVerdict(collections);
  if (syncStatus.getValue().convergence !== convergence) patchSyncStatus({ convergence });
  if (state.verdict !== from) {
    const { error: _error, ...known } = observation.details;
    logInfo({ context: 'lan-sync', action: 'convergence-verdict-changed', collection: name, from, to: state.verdict, ...known });
  }
}

/** Starts the probe over the given collections (in wiring order); returns its stop function. */
export function startConvergenceProbe({ collections }: ConvergenceProbeOptions): () => void {
  stopConvergenceProbe();
  if (collections.length === 0) return () => {};
  const names = [...collections];
  let turn = 0;
  const timer = setInterval(
    () => {
      const name = names[turn % names.length];
      turn += 1;
      void probeTick(name, names);
    },
    Math.max(1, Math.round(PROBE_ROUND_MS / names.length)),
  );
  const stop = () => {
    clearInterval(timer);
    if (stopCurrent === stop) stopCurrent = null;
  };
  stopCurrent = stop;
  return stop;
}

/** Ends the running probe and forgets its verdicts (the hub monitors' stop). */
export function stopConvergenceProbe(): void {
  stopCurrent?.();
  stopCurrent = null;
  states.clear();
}
