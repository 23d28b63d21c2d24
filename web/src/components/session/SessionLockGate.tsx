/**
 * The lock screen around the routes: the idle watcher runs while a database is open; a blur or a
 * lock (after the idle time, or at once from the header's lock control) covers the pages with the
 * LockOverlay. The lock opens with the signed-in member's PIN, or with another active member's own
 * PIN, who is then signed in here. Every unlock, lock and failed attempt is recorded.
 */

import { useEffect, useRef, useState, type ReactNode } from 'react';
import { useTranslation } from 'react-i18next';
import { findLive, type StaffDoc } from '../../db';
import { getClinicId } from '../../lib/identity/clinicId';
import { onLockRequest } from '../../lib/session/lockRequest';
import { attemptPassword, waitSeconds } from '../../lib/session/passwordBackoff';
import { INITIAL_BACKOFF, pinLockedOut, type PinBackoffState } from '../../lib/session/pinBackoff';
import { attemptPinUnlock, recordLockEvent } from '../../lib/session/pinUnlock';
import { BOOTSTRAP_ADMIN_ID } from '../../lib/session/sessionEvents';
import { markSessionStart } from '../../lib/session/sessionStart';
import type { LockTier } from '../../lib/session/sessionTimer';
import { useSessionTimeout } from '../../lib/session/useSessionTimeout';
import { useCurrentStaff } from '../../lib/staff/useCurrentStaff';
import { useDatabase } from '../../lib/dbContext';
import { LockOverlay } from './LockOverlay';

let currentTier: LockTier = 'none';

/** Whether the lock screen (blur or lock) covers the application right now. */
export function isSessionLocked(): boolean {
  return currentTier !== 'none';
}

export function SessionLockGate({ children }: { children?: ReactNode }) {
  const { t } = useTranslation();
  const { db, joinedDevice, verifySessionPassword } = useDatabase();
  const staff = useCurrentStaff();
  const { lockTier, dismissBlur, dismissPin, lockNow } = useSessionTimeout({ enabled: db !== null, db, user: staff.user });
  const [activeStaff, setActiveStaff] = useState<StaffDoc[]>([]);
  // The member chosen on the lock screen (another than the signed-in one, or anyone when nobody
  // is signed in), and whether the list of staff is shown instead of a PIN.
  const [picked, setPicked] = useState<StaffDoc | null>(null);
  const [choosing, setChoosing] = useState(false);
  const [usePassword, setUsePassword] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [checking, setChecking] = useState(false);
  const backoff = useRef<PinBackoffState>(INITIAL_BACKOFF);

  currentTier = lockTier;
  useEffect(
    () => () => {
      currentTier = 'none';
    },
    [],
  );

  useEffect(() => {
    if (!db) return;
    const sub = findLive(db.staff).$.subscribe((docs) =>
      setActiveStaff(docs.map((d) => d.toJSON() as StaffDoc).filter((m) => m.isActive !== false)),
    );
    return () => sub.unsubscribe();
  }, [db]);

  useEffect(() => onLockRequest(lockNow), [lockNow]);

  useEffect(() => {
    if (lockTier !== 'pin') {
      setPicked(null);
      setChoosing(false);
      setUsePassword(false);
      setError(null);
    }
  }, [lockTier]);

  const member = choosing ? null : (picked ?? staff.user);
  const lockedOut = pinLockedOut(backoff.current);
  const passwordMode = usePassword || lockedOut || (!staff.user && activeStaff.length === 0);

  const unlocked = (source: 'lockscreen-unlock' | 'lockscreen-password-unlock') => {
    backoff.current = INITIAL_BACKOFF;
    markSessionStart(source);
    dismissPin();
    setError(null);
  };

  const onPin = async (pin: string) => {
    if (!member) return;
    setChecking(true);
    // The last attempt's message goes while this one is checked.
    setError(null);
    try {
      const result = await attemptPinUnlock(db, member, pin, backoff.current);
      backoff.current = result.backoff;
      if (result.outcome === 'unlocked') {
        // Another member who unlocks with their own PIN is signed in on this computer from now on.
        if (staff.user?.id !== member.id) staff.login(member.id);
        unlocked('lockscreen-unlock');
      } else if (result.outcome === 'wait') setError(t('staff.pinWait', { seconds: Math.ceil(result.waitMs / 1000) }));
      else setError(t(result.outcome === 'locked-out' ? 'staff.pinAttemptsExhausted' : 'staff.wrongPin'));
    } catch {
      setError(t('errors.generic'));
    } finally {
      setChecking(false);
    }
  };

  const onPassword = async (password: string) => {
    setChecking(true);
    try {
      // The password shares the unlock screen's back-off: after the PIN's ten, it is the last way in.
      const attempt = await attemptPassword(async () => ((await verifySessionPassword(password)) ? true : null));
      if (attempt.outcome === 'ok') {
        await recordLockEvent(db, 'unlock', BOOTSTRAP_ADMIN_ID, getClinicId());
        unlocked('lockscreen-password-unlock');
      } else if (attempt.outcome === 'wait') {
        setError(t('db.passwordWait', { seconds: waitSeconds(attempt.waitMs) }));
      } else {
        await recordLockEvent(db, 'login_fail', BOOTSTRAP_ADMIN_ID, getClinicId());
        setError(t('db.invalidPassword'));
      }
    } catch {
      setError(t('errors.generic'));
    } finally {
      setChecking(false);
    }
  };

  return (
    <>
      <div aria-hidden={lockTier !== 'none'} className={lockTier === 'pin' ? 'invisible' : undefined}>
        {children}
      </div>
      <LockOverlay
        tier={lockTier}
        member={passwordMode ? null : member}
        signedIn={staff.user}
        pickable={activeStaff}
        passwordMode={passwordMode}
        joinedDevice={joinedDevice}
        error={error}
        checking={checking}
        onDismissBlur={dismissBlur}
        onPick={(m) => {
          setPicked(m);
          setChoosing(m === null);
          setError(null);
        }}
        onUsePassword={() => {
          setUsePassword(true);
          setError(null);
        }}
        onPin={(p) => void onPin(p)}
        onPassword={(p) => void onPassword(p)}
      />
    </>
  );
}

export const LockScreen = SessionLockGate;
