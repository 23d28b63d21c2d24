/**
 * The clock middleware: stamps every local insert and save of a clocked collection with a fresh hlc
 * and the write in the document's causal history (syncHistory.ts), and feeds every foreign stamp
 * seen in a change into the clock.
 */

import type { CollectionsOfDatabase, RxDatabase } from 'rxdb';
import { hlcNow, hlcReceive, initHlc } from './hlc';
import { errorText, logDbWarn } from './log';
import { recordLocalWrite } from './syncHistory';

/** Collections whose documents carry no clock stamp; every other one is clocked, devices included. */
export const unclockedCollections: ReadonlySet<string> = new Set([
  'pendingConflicts',
  'errorLogs',
  'auditLogs',
  'auditLogsArchive',
  'importProfiles',
]);

/** Initialises the clock with this device's id and hooks every clocked collection of the database. */
export function attachHlcMiddleware<C extends CollectionsOfDatabase>(db: RxDatabase<C>, deviceId: string): void {
  initHlc(deviceId);
  const ownSuffix = `:${deviceId}`;
  for (const [name, collection] of Object.entries(db.collections)) {
    if (unclockedCollections.has(name)) continue;
    type Data = Record<string, unknown>;
    const stamp = (data: Data, previous?: unknown) => {
      data.hlc = hlcNow();
      // A save is handed the stored state (or, by some callers, its document).
      const before = (previous as { _data?: Data } | undefined)?._data ?? (previous as Data | undefined);
      recordLocalWrite(data, typeof before === 'object' && before !== null ? before : undefined, deviceId);
    };
    collection.preInsert((data: Data) => stamp(data), false);
    collection.preSave(stamp, false);
    const sub = collection.$.subscribe((change) => {
      try {
        const hlc = (change.documentData as Record<string, unknown> | undefined)?.hlc;
        if (typeof hlc === 'string' && !hlc.endsWith(ownSuffix)) hlcReceive(hlc);
      } catch (err) {
        logDbWarn({ context: 'hlc-middleware', action: 'receive-failed', collection: name, error: errorText(err) });
      }
    });
    collection.onClose.push(() => sub.unsubscribe());
  }
}
