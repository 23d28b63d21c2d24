/** The founder device's name: the computer's host name inside the desktop shell, else "Primary Device". */

import { invoke, isDesktopShell } from '../desktop';

export const DEFAULT_DEVICE_NAME = 'Primary Device';

export async function getHostnameOrDefault(): Promise<string> {
  if (!isDesktopShell()) return DEFAULT_DEVICE_NAME;
  try {
    const name = await invoke<unknown>('get_hostname');
    return typeof name === 'string' && name.trim() ? name : DEFAULT_DEVICE_NAME;
  } catch {
    return DEFAULT_DEVICE_NAME;
  }
}
