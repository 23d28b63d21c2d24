/**
 * The session lock gate around the routes (the lock screen arrives with staff sessions; until then
 * the routes are always shown and the session counts as unlocked).
 */

import type { ReactNode } from 'react';

export function SessionLockGate({ children }: { children?: ReactNode }) {
  return <>{children}</>;
}

/** Whether the lock screen covers the application right now. */
export function isSessionLocked(): boolean {
  return false;
}
