/**
 * "Lock now" from anywhere in the page (the header's lock control): the lock screen around the
 * routes listens and locks at once, as the idle timer would, so that another staff member can sign
 * in at a computer someone else left signed in.
 */

type LockListener = () => void;
const listeners = new Set<LockListener>();

export function requestLock(): void {
  for (const listener of [...listeners]) listener();
}

export function onLockRequest(listener: LockListener): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}
