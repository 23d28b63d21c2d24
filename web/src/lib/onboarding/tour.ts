/** The tour's steps on the header's anchors (data-tour) and its component settings. */

import { driver, type Driver, type DriveStep, type Side } from 'driver.js';
import 'driver.js/dist/driver.css';
import { i18n, languageDirection } from '../../i18n';
import { formatNumber } from '../locale/number';
import { markOnboardingCompleted } from './completion';

export interface TourStepDefinition {
  anchor: string | null;
  title: string;
  text: string;
  /** "reading": beside the target on the reading side; "below": under it, centred; "centre": no target. */
  placement: 'reading' | 'below' | 'centre';
}

export const TOUR_STEPS: readonly TourStepDefinition[] = [
  { anchor: 'tour-dashboard', title: 'onboarding.step1Title', text: 'onboarding.step1Desc', placement: 'reading' },
  { anchor: 'tour-patients', title: 'onboarding.step2Title', text: 'onboarding.step2Desc', placement: 'reading' },
  { anchor: 'tour-search', title: 'onboarding.step3Title', text: 'onboarding.step3Desc', placement: 'below' },
  { anchor: 'tour-appointments', title: 'onboarding.step4Title', text: 'onboarding.step4Desc', placement: 'reading' },
  { anchor: 'tour-settings', title: 'onboarding.step5Title', text: 'onboarding.step5Desc', placement: 'reading' },
  { anchor: null, title: 'onboarding.step6Title', text: 'onboarding.step6Desc', placement: 'centre' },
];

export function tourSteps(language: string): DriveStep[] {
  const t = i18n.getFixedT(language);
  const readingSide: Side = languageDirection(language) === 'rtl' ? 'right' : 'left';
  return TOUR_STEPS.map((step) => {
    const popover: DriveStep['popover'] = { title: t(step.title), description: t(step.text) };
    if (step.placement === 'reading') Object.assign(popover, { side: readingSide, align: 'start' });
    if (step.placement === 'below') Object.assign(popover, { side: 'bottom', align: 'center' });
    return step.anchor ? { element: `[data-tour="${step.anchor}"]`, popover } : { popover };
  });
}

/** "1 of 6" in the UI's language, with the digits of the number-format preference. */
export function tourProgressText(language: string, current: number, total: number): string {
  return i18n.getFixedT(language)('onboarding.progress', { current: formatNumber(current), total: formatNumber(total) });
}

let running: Driver | null = null;

export function runTour(): void {
  if (running?.isActive()) return;
  const language = i18n.language ?? 'ar';
  const t = i18n.getFixedT(language);
  const tour = driver({
    steps: tourSteps(language),
    showProgress: true,
    // The component fills in bare numbers; the text is written again on every step (below).
    progressText: '{{current}} / {{total}}',
    onPopoverRender: (popover, { state }) => {
      popover.progress.textContent = tourProgressText(language, (state.activeIndex ?? 0) + 1, TOUR_STEPS.length);
    },
    animate: true,
    allowClose: true,
    nextBtnText: t('onboarding.next'),
    prevBtnText: t('onboarding.prev'),
    doneBtnText: t('onboarding.done'),
    popoverClass: 'morvid-tour',
    // Every way of ending the tour (Done, close button, Escape, overlay) passes here; the
    // component's own "destroyed" hook is skipped when no step finished its animation yet.
    onDestroyStarted: () => {
      markOnboardingCompleted();
      running = null;
      tour.destroy();
    },
  });
  running = tour;
  tour.drive();
}
