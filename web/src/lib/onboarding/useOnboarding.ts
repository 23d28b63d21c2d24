/**
 * The guided tour of the main navigation. It starts 500 ms after the dashboard or the settings page
 * mounts until it was completed once; ending it in any way (Done, close, Escape, overlay) marks it
 * completed. The tour component is loaded on first use.
 */

import { useCallback, useEffect } from 'react';

export const ONBOARDING_COMPLETED_KEY = 'morvid_onboarding_completed';
export const TOUR_START_DELAY_MS = 500;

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

export async function startTour(): Promise<void> {
  const { runTour } = await import('./tour');
  runTour();
}

export function useOnboarding(): { startTour: () => Promise<void>; resetOnboarding: () => void } {
  useEffect(() => {
    if (isOnboardingCompleted()) return;
    const timer = setTimeout(() => void startTour(), TOUR_START_DELAY_MS);
    return () => clearTimeout(timer);
  }, []);
  const start = useCallback(() => startTour(), []);
  return { startTour: start, resetOnboarding };
}
