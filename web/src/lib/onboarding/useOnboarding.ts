/**
 * The guided tour of the main navigation. It starts 500 ms after the dashboard or the settings page
 * mounts until it was completed once; ending it in any way (Done, close, Escape, overlay) marks it
 * completed. The tour component is loaded on first use.
 */

import { useCallback, useEffect } from 'react';
import { isOnboardingCompleted, resetOnboarding } from './completion';

export const TOUR_START_DELAY_MS = 500;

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
