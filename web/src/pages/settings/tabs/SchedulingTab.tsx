/** The settings tab "scheduling": the clinic settings form (it arrives with its feature; until then the tab is empty). */

export function SchedulingTab(): null {
  return null;
}
