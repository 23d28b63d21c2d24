/**
 * Waiting times between unlock attempts: the first five failures in a row cost nothing, each
 * further attempt waits 30 s, doubling each time. For lock-screen PINs, after ten failures only the
 * clinic (or device) password opens the lock; the password itself keeps the doubling wait
 * (lib/session/passwordBackoff). A correct PIN or password starts over.
 */

export const FREE_ATTEMPTS = 5;
export const PIN_ATTEMPT_LIMIT = 10;
export const FIRST_WAIT_MS = 30_000;

export interface PinBackoffState {
  failures: number;
  /** The time before which no further PIN attempt is accepted. */
  nextAttemptAt: number;
}

export const INITIAL_BACKOFF: PinBackoffState = { failures: 0, nextAttemptAt: 0 };

/** The wait that follows the given number of failures in a row. */
export function waitAfterFailures(failures: number): number {
  const extra = failures - FREE_ATTEMPTS;
  return extra >= 1 ? FIRST_WAIT_MS * 2 ** (extra - 1) : 0;
}

export function recordPinFailure(state: PinBackoffState, now: number): PinBackoffState {
  const failures = state.failures + 1;
  return { failures, nextAttemptAt: now + waitAfterFailures(failures) };
}

export function pinLockedOut(state: PinBackoffState): boolean {
  return state.failures >= PIN_ATTEMPT_LIMIT;
}

/** Milliseconds left before the next attempt (0 when one may be made now). */
export function pinWaitRemaining(state: PinBackoffState, now: number): number {
  return Math.max(0, state.nextAttemptAt - now);
}
