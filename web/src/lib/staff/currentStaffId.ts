/** The signed-in staff member of this device: local-storage key morvid_current_user_id, mirrored in memory. */

import { BehaviorSubject } from 'rxjs';

export const CURRENT_USER_KEY = 'morvid_current_user_id';

function readStored(): string | null {
  try {
    return localStorage.getItem(CURRENT_USER_KEY);
  } catch {
    return null;
  }
}

export const currentStaffId = new BehaviorSubject<string | null>(typeof localStorage === 'undefined' ? null : readStored());

export function loginStaff(id: string): void {
  try {
    localStorage.setItem(CURRENT_USER_KEY, id);
  } catch {
    console.warn('[Morvid] Failed to persist user session to localStorage');
  }
  currentStaffId.next(id);
}

export function logoutStaff(): void {
  try {
    localStorage.removeItem(CURRENT_USER_KEY);
  } catch {
    console.warn('[Morvid] Failed to clear user session from localStorage');
  }
  currentStaffId.next(null);
}

/** Re-reads the stored id (tests and a storage change made elsewhere). */
export function reloadCurrentStaffId(): void {
  currentStaffId.next(readStored());
}
