/** Whether the guided tour was completed once, kept in the web view's local storage. */

export const ONBOARDING_COMPLETED_KEY = 'morvid_onboarding_completed';

export function isOnboardingCompleted(): boolean {
  try {
    return localStorage.getItem(ONBOARDING_COMPLETED_KEY) === 'true';
  } catch {
    return false;
  }
}

export function markOnboardingCompleted(): void {
  try {
    localStorage.setItem(ONBOARDING_COMPLETED_KEY, 'true');
  } catch {
    // The tour comes back on the next visit.
  }
}

export function resetOnboarding(): void {
  try {
    localStorage.removeItem(ONBOARDING_COMPLETED_KEY);
  } catch {
    // Nothing stored, nothing to clear.
  }
}
