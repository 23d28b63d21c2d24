/**
 * The back-off of clinic (or device) password attempts, on the unlock screen at start-up and on the
 * lock screen alike: five wrong passwords in a row cost nothing, each further attempt waits 30 s,
 * doubling. The count is kept in local storage, so a restart of the program does not reset it; a
 * clock set back never makes a wait longer than the one the count gives.
 */

import { INITIAL_BACKOFF, pinWaitRemaining, recordPinFailure, waitAfterFailures, type PinBackoffState } from './pinBackoff';

export const PASSWORD_BACKOFF_KEY = 'morvid_password_backoff';

function isState(value: unknown): value is PinBackoffState {
  const v = value as PinBackoffState;
  return (
    typeof v === 'object' && v !== null && Number.isSafeInteger(v.failures) && v.failures >= 0 && Number.isFinite(v.nextAttemptAt)
  );
}

function writePasswordBackoff(state: PinBackoffState | null): void {
  try {
    if (state) localStorage.setItem(PASSWORD_BACKOFF_KEY, JSON.stringify(state));
    else localStorage.removeItem(PASSWORD_BACKOFF_KEY);
  } catch {
    // Without storage the count lives only as long as this page.
  }
}

/** The stored count; a wait that reaches further than the count allows (the clock was set back) is cut and kept so. */
export function readPasswordBackoff(now: number = Date.now()): PinBackoffState {
  let state: PinBackoffState = INITIAL_BACKOFF;
  try {
    const parsed: unknown = JSON.parse(localStorage.getItem(PASSWORD_BACKOFF_KEY) ?? 'null');
    if (isState(parsed)) state = parsed;
  } catch {
    // Unreadable storage: no attempts counted.
  }
  const longest = now + waitAfterFailures(state.failures);
  if (state.nextAttemptAt <= longest) return state;
  const cut = { ...state, nextAttemptAt: longest };
  writePasswordBackoff(cut);
  return cut;
}

export type PasswordAttempt<T> = { outcome: 'ok'; value: T } | { outcome: 'wrong' } | { outcome: 'wait'; waitMs: number };

/**
 * Runs one password check unless the back-off still waits. `check` answers the opened value, or
 * null for a wrong password; its other failures pass through unchanged and count as no attempt.
 */
export async function attemptPassword<T>(check: () => Promise<T | null>, clock: () => number = Date.now): Promise<PasswordAttempt<T>> {
  const before = readPasswordBackoff(clock());
  const waitMs = pinWaitRemaining(before, clock());
  if (waitMs > 0) return { outcome: 'wait', waitMs };
  const value = await check();
  if (value !== null) {
    writePasswordBackoff(null);
    return { outcome: 'ok', value };
  }
  // Read again: another screen of this page may have counted a failure meanwhile.
  writePasswordBackoff(recordPinFailure(readPasswordBackoff(clock()), clock()));
  return { outcome: 'wrong' };
}

/** Whole seconds of a wait, for the message ("wait 30 seconds"). */
export function waitSeconds(waitMs: number): number {
  return Math.ceil(waitMs / 1000);
}
