/** Asks the web view once per page for persistent storage; the answer is only logged. */

import { logInfo, logWarn } from './log';

let requested: Promise<void> | null = null;

export function requestPersistentStorage(): Promise<void> {
  if (requested) return requested;
  requested = (async () => {
    const storage = typeof navigator !== 'undefined' ? navigator.storage : undefined;
    if (!storage || typeof storage.persist !== 'function') return;
    try {
      const granted = await storage.persist();
      logInfo({ context: 'storage.persist', granted });
    } catch (err) {
      logWarn({ context: 'storage.persist', message: 'Failed to request persistent storage', err: String(err) });
    }
  })();
  return requested;
}
