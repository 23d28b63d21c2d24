/**
 * What the desktop tab says about the sync hub in the background: the hub's own running flag
 * (get_hub_status, as the hub card reads it), and "not-supported" while this build's web UI does not
 * host a hub. Re-read when the hub reports a start or a stop.
 */

import { useEffect, useState } from 'react';
import { invoke, isDesktopShell, listenWhileMounted } from '../../lib/desktop';
import { HUB_HOSTING_SUPPORTED } from '../../lib/sync/resume';

export type HubHostingState = 'running' | 'stopped' | 'not-supported';

export async function readHubHostingState(): Promise<HubHostingState> {
  if (!isDesktopShell()) return 'not-supported';
  const status = await invoke<{ running?: boolean } | null>('get_hub_status');
  if (status?.running === true) return 'running';
  return HUB_HOSTING_SUPPORTED ? 'stopped' : 'not-supported';
}

/** null until the first answer; a failed read keeps the previous state. */
export function useHubHostingState(): HubHostingState | null {
  const [state, setState] = useState<HubHostingState | null>(null);
  useEffect(() => {
    let active = true;
    const refresh = () => {
      readHubHostingState().then(
        (next) => active && setState(next),
        () => undefined,
      );
    };
    refresh();
    const stops = isDesktopShell() ? ['hub-started', 'hub-stopped'].map((event) => listenWhileMounted(event, refresh)) : [];
    return () => {
      active = false;
      stops.forEach((stop) => stop());
    };
  }, []);
  return state;
}
