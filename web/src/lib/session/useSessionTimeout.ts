/** The idle watcher as a hook: enabled while a database is open; the lock records a "lock" row. */

import { useEffect, useRef, useState } from 'react';
import type { ClinicDatabase, StaffDoc } from '../../db';
import { sessionDbPassword } from '../keys/resolve';
import { errorMessage, logInfo } from '../log';
import { recordSessionEvent } from './sessionEvents';
import { BLUR_TIMEOUT_MS, PIN_TIMEOUT_MS, SessionTimer, type LockTier } from './sessionTimer';

export interface SessionTimeoutOptions {
  blurTimeoutMs?: number;
  pinTimeoutMs?: number;
  enabled?: boolean;
  db?: ClinicDatabase | null;
  user?: StaffDoc | null;
  isUserEvent?: (event: Event) => boolean;
}

export interface SessionTimeout {
  lockTier: LockTier;
  dismissBlur(): void;
  dismissPin(): void;
  /** Locks at once (the header's lock control). */
  lockNow(): void;
}

export function useSessionTimeout({
  blurTimeoutMs = BLUR_TIMEOUT_MS,
  pinTimeoutMs = PIN_TIMEOUT_MS,
  enabled = true,
  db = null,
  user = null,
  isUserEvent,
}: SessionTimeoutOptions = {}): SessionTimeout {
  const [lockTier, setLockTier] = useState<LockTier>('none');
  const latest = useRef({ db, user });
  latest.current = { db, user };
  const timerRef = useRef<SessionTimer | null>(null);

  useEffect(() => {
    const timer = new SessionTimer({
      blurTimeoutMs,
      pinTimeoutMs,
      isUserEvent,
      onTierChange: setLockTier,
      onLock: () => {
        const { db: current, user: member } = latest.current;
        recordSessionEvent(current, 'lock', member?.id, member?.clinicId).catch((err: unknown) =>
          logInfo({ context: 'useSessionTimeout', action: 'lock-event-failed', error: errorMessage(err) }),
        );
        sessionDbPassword.next(null);
      },
    });
    timerRef.current = timer;
    if (enabled) timer.enable();
    else timer.disable();
    return () => {
      timer.dispose();
      timerRef.current = null;
    };
  }, [blurTimeoutMs, pinTimeoutMs, enabled, isUserEvent]);

  return {
    lockTier,
    dismissBlur: () => timerRef.current?.dismissBlur(),
    dismissPin: () => timerRef.current?.dismissPin(),
    lockNow: () => timerRef.current?.lockNow(),
  };
}
