/**
 * The session start time in session storage: set when the application root mounts and again at
 * every unlock; the backup gate and the update flow compare backups with it.
 */

import { logInfo } from '../log';

export const SESSION_START_KEY = 'morvid:sessionStart';

export function markSessionStart(source: 'app-mount' | 'lockscreen-unlock' | 'lockscreen-password-unlock'): void {
  try {
    sessionStorage.setItem(SESSION_START_KEY, String(Date.now()));
  } catch {
    // Without session storage the backup gate treats every backup as older than the session.
  }
  logInfo({ context: 'session', action: 'sessionStart-set', source });
}
