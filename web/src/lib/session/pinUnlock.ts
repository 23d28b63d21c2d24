/**
 * One PIN attempt at the lock screen: refused while the back-off waits or after too many failures;
 * otherwise compared by bcrypt, with an "unlock" or "login_fail" row written for the member.
 */

import type { ClinicDatabase, StaffDoc } from '../../db';
import { errorMessage, logInfo } from '../log';
import { verifyPin } from '../staff/pin';
import { pinLockedOut, pinWaitRemaining, recordPinFailure, INITIAL_BACKOFF, type PinBackoffState } from './pinBackoff';
import { recordSessionEvent } from './sessionEvents';

export type PinAttemptOutcome =
  | { outcome: 'unlocked'; backoff: PinBackoffState }
  | { outcome: 'wrong'; backoff: PinBackoffState }
  | { outcome: 'wait'; backoff: PinBackoffState; waitMs: number }
  | { outcome: 'locked-out'; backoff: PinBackoffState };

/** Writes a session event; a failure is logged and the lock or unlock still happens. */
export async function recordLockEvent(
  db: ClinicDatabase | null,
  eventType: 'unlock' | 'login_fail',
  staffId: string,
  clinicId: string,
): Promise<void> {
  try {
    await recordSessionEvent(db, eventType, staffId, clinicId);
  } catch (err) {
    logInfo({ context: 'LockScreen', action: 'session-event-failed', eventType, error: errorMessage(err) });
  }
}

export async function attemptPinUnlock(
  db: ClinicDatabase | null,
  member: StaffDoc,
  pin: string,
  backoff: PinBackoffState,
  now: number = Date.now(),
): Promise<PinAttemptOutcome> {
  if (pinLockedOut(backoff)) return { outcome: 'locked-out', backoff };
  const waitMs = pinWaitRemaining(backoff, now);
  if (waitMs > 0) return { outcome: 'wait', backoff, waitMs };
  if (await verifyPin(pin, member.pinHash)) {
    await recordLockEvent(db, 'unlock', member.id, member.clinicId);
    return { outcome: 'unlocked', backoff: INITIAL_BACKOFF };
  }
  const next = recordPinFailure(backoff, now);
  await recordLockEvent(db, 'login_fail', member.id, member.clinicId);
  return pinLockedOut(next) ? { outcome: 'locked-out', backoff: next } : { outcome: 'wrong', backoff: next };
}
