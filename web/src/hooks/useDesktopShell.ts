/** Whether the UI runs inside the desktop shell; native commands, events and plug-ins are used only then. */

import { isDesktopShell } from '../lib/desktop';

export interface DesktopShellInfo {
  isDesktop: boolean;
  platform: 'desktop' | 'web';
}

export function useDesktopShell(): DesktopShellInfo {
  // The bridge object is defined before the page's scripts run and never goes away.
  const isDesktop = isDesktopShell();
  return { isDesktop, platform: isDesktop ? 'desktop' : 'web' };
}
