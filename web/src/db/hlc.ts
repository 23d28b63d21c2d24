/**
 * Hybrid logical clock: the stamps in `hlc` that order concurrent edits between devices.
 *
 * A stamp is "<ms>:<counter>:<node id>". The state lives in memory for the page only; the node id is
 * this device's id. A remote stamp more than MAX_DRIFT_MS ahead of our physical time is not absorbed,
 * so one device with a wrong clock cannot drag the others far into the future.
 */

import { logDbInfo } from './log';

export const MAX_DRIFT_MS = 60_000;

export interface HlcStamp {
  ts: number;
  counter: number;
  node: string;
}

let state: HlcStamp = { ts: 0, counter: 0, node: '' };
let clockOffsetMs = 0;
let maxAbsorbedRemoteTs = 0;

function physicalNow(): number {
  return Date.now() + clockOffsetMs;
}

/** Resets the clock to ts 0, counter 0 and the given node id (on every attachment to an opened database). */
export function initHlc(nodeId: string): void {
  state = { ts: 0, counter: 0, node: nodeId };
}

/** Replaces the offset added to the wall clock (the hub's time minus ours). */
export function setHlcClockOffset(offsetMs: number): void {
  clockOffsetMs = offsetMs;
}

function formatHlc(s: HlcStamp): string {
  return `${s.ts}:${s.counter}:${s.node}`;
}

// A decimal integer read from the start of a part: optional sign, then digits.
const LEADING_INTEGER = /^[+-]?\d+/;

export function parseHlc(text: string | null | undefined): HlcStamp | null {
  if (!text) return null;
  const parts = text.split(':');
  if (parts.length < 2) return null;
  const ts = LEADING_INTEGER.exec(parts[0]);
  const counter = LEADING_INTEGER.exec(parts[1]);
  if (!ts || !counter) return null;
  return { ts: parseInt(ts[0], 10), counter: parseInt(counter[0], 10), node: parts.slice(2).join(':') };
}

const ZERO: HlcStamp = { ts: 0, counter: 0, node: '' };

function compareStamps(a: HlcStamp, b: HlcStamp): number {
  if (a.ts !== b.ts) return a.ts - b.ts;
  if (a.counter !== b.counter) return a.counter - b.counter;
  if (a.node === b.node) return 0;
  return a.node < b.node ? -1 : 1;
}

/** Orders two stamps; an unparsable or missing stamp counts as 0:0 with an empty node id. */
export function compareHlc(a: string | null | undefined, b: string | null | undefined): number {
  return compareStamps(parseHlc(a) ?? ZERO, parseHlc(b) ?? ZERO);
}

/** As compareHlc, but null when either stamp is unparsable or missing. */
export function compareHlcStrict(a: string | null | undefined, b: string | null | undefined): number | null {
  const pa = parseHlc(a);
  const pb = parseHlc(b);
  if (!pa || !pb) return null;
  return compareStamps(pa, pb);
}

/** A new stamp for a local write (tick). */
export function hlcNow(): string {
  const p = physicalNow();
  if (p > state.ts) state = { ...state, ts: p, counter: 0 };
  else state = { ...state, counter: state.counter + 1 };
  if (state.ts - p > MAX_DRIFT_MS && state.ts <= maxAbsorbedRemoteTs) {
    logDbInfo({
      context: 'hlc',
      action: 'inherited-lead-detected',
      stateTs: state.ts,
      hubNowMs: p,
      maxAbsorbedRemoteTs,
      maxDriftMs: MAX_DRIFT_MS,
    });
  }
  return formatHlc(state);
}

/** Absorbs a stamp seen from another device (receive); unparsable or far-future stamps are ignored. */
export function hlcReceive(text: string | null | undefined): void {
  const remote = parseHlc(text);
  if (!remote) return;
  const p = physicalNow();
  if (remote.ts > p + MAX_DRIFT_MS) {
    logDbInfo({
      context: 'hlc',
      action: 'remote-stamp-out-of-range',
      remoteTs: remote.ts,
      hubNowMs: p,
      maxDriftMs: MAX_DRIFT_MS,
    });
    return;
  }
  if (remote.ts > maxAbsorbedRemoteTs) maxAbsorbedRemoteTs = remote.ts;
  const m = Math.max(p, state.ts, remote.ts);
  let counter: number;
  if (m === state.ts && m === remote.ts) counter = Math.max(state.counter, remote.counter) + 1;
  else if (m === state.ts) counter = state.counter + 1;
  else if (m === remote.ts) counter = remote.counter + 1;
  else counter = 0;
  state = { ts: m, counter, node: state.node };
}

/** The clock's current state, for diagnostics and tests. */
export function hlcState(): Readonly<HlcStamp> {
  return state;
}
