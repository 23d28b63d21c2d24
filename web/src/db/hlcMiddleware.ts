/**
 * The clock middleware: stamps every local insert and save of a clocked collection with a fresh hlc
 * and feeds every foreign stamp seen in a change into the clock.
 */

import type { CollectionsOfDatabase, RxDatabase } from 'rxdb';
import { hlcNow, hlcReceive, initHlc } from './hlc';
import { errorText, logDbWarn } from './log';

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
    const stamp = (data: Record<string, unknown>) => {
      data.hlc = hlcNow();
    };
    collection.preInsert(stamp, false);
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
