/**
 * Launch at login is switched on once per device: the first time the desktop tab is opened and
 * "morvid_autostart_configured" is absent, it is recorded and launch at login enabled; afterwards
 * the tab only shows the current state.
 */

import { autostart } from '../../lib/desktop';

export const AUTOSTART_CONFIGURED_KEY = 'morvid_autostart_configured';

let inFlight: Promise<boolean> | null = null;

async function check(): Promise<boolean> {
  const enabled = await autostart.isEnabled();
  if (localStorage.getItem(AUTOSTART_CONFIGURED_KEY) !== null) return enabled;
  localStorage.setItem(AUTOSTART_CONFIGURED_KEY, 'true');
  if (enabled) return true;
  await autostart.enable();
  return true;
}

/** The current state of launch at login after the once-per-device switch-on (one check at a time). */
export function ensureLaunchAtLoginOnce(): Promise<boolean> {
  if (!inFlight) {
    inFlight = check().finally(() => {
      inFlight = null;
    });
  }
  return inFlight;
}
