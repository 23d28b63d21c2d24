/** The left-clinic marker "morvid.clinic.left": set while this device has left its clinic. */

export const LEFT_CLINIC_KEY = 'morvid.clinic.left';

/** A read failure counts as not set. */
export function hasLeftClinic(): boolean {
  try {
    return localStorage.getItem(LEFT_CLINIC_KEY) !== null;
  } catch {
    return false;
  }
}
