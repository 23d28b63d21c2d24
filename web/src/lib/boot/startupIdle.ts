/**
 * Work that reads the whole clinic (the search index's build, the duplicate-index back-fill) waits
 * until the first screen after the unlock has read what it shows: the engine answers one page's
 * database requests in order, so a whole-collection read started at once put the dashboard's few
 * index reads behind it. `startupSettled` resolves a grace period after its first call (the
 * database's open), at the latest; `yieldToScreens` lets input and drawing in between batches.
 */

import { isDesktopShell } from '../desktop';

/** Long enough for the dashboard's reads at clinic scale, short enough that a search soon works. */
export const STARTUP_GRACE_MS = 1500;
/** The pause between two batches of background work. */
export const BACKGROUND_PAUSE_MS = 20;

let settled: Promise<void> | null = null;

/** In the desktop program; elsewhere (a plain browser tab, the tests) there is no grace. */
export function startupSettled(graceMs: number = isDesktopShell() ? STARTUP_GRACE_MS : 0): Promise<void> {
  settled ??= graceMs > 0 ? new Promise((resolve) => setTimeout(resolve, graceMs)) : Promise.resolve();
  return settled;
}

/** Forgets the grace period (a test, or a database opened again in the same page). */
export function resetStartupSettled(): void {
  settled = null;
}

export function yieldToScreens(ms: number = BACKGROUND_PAUSE_MS): Promise<void> {
  return new Promise((resolve) => setTimeout(resolve, ms));
}
