/**
 * Deleting one IndexedDB database outright (a storage whose data is no longer wanted). It always
 * resolves: a deletion that another connection blocks, or that fails, is logged and left to the
 * browser.
 */

import { errorText, logDbInfo } from './log';

export function deleteIndexedDbDatabase(name: string): Promise<void> {
  return new Promise((resolve) => {
    if (typeof indexedDB === 'undefined') {
      resolve();
      return;
    }
    let request: IDBOpenDBRequest;
    try {
      request = indexedDB.deleteDatabase(name);
    } catch (err) {
      logDbInfo({ context: 'destructive-cleanup', action: 'delete-failed', name, error: errorText(err) });
      resolve();
      return;
    }
    request.onsuccess = () => resolve();
    request.onblocked = () => {
      logDbInfo({ context: 'destructive-cleanup', action: 'delete-blocked', name });
      resolve();
    };
    request.onerror = () => {
      logDbInfo({ context: 'destructive-cleanup', action: 'delete-failed', name, error: errorText(request.error) });
      resolve();
    };
  });
}
