/**
 * How LAN sync treats the clinic's collections: the order in which replication wires them
 * (configuration first, so a new device can show schedules before the patients arrive), the three
 * that carry no updatedAt and are compared by count, and those whose writes never count as pending.
 */

import { REPLICATED_COLLECTIONS, type ReplicatedCollectionName } from '../../db';

export { REPLICATED_COLLECTIONS as replicatedCollections };

export const WIRING_ORDER: readonly ReplicatedCollectionName[] = [
  'doctors',
  'doctorSchedules',
  'appointmentTypes',
  'clinicSettings',
  'staff',
  'patients',
  'visits',
  'appointments',
  'auditLogs',
  'auditLogsArchive',
  'sessionEvents',
  'devices',
];

/** No updatedAt: merges leave it out, convergence compares their counts, their decisions get no audit rows. */
export const countComparedCollections: ReadonlySet<string> = new Set(['auditLogs', 'auditLogsArchive', 'sessionEvents']);

/** Writes to these never wait for a push: local-only collections and the append-only logs. */
export const unpendingCollections: ReadonlySet<string> = new Set([
  'pendingConflicts',
  'errorLogs',
  'auditLogs',
  'auditLogsArchive',
  'importProfiles',
]);

export function isCountCompared(collection: string): boolean {
  return countComparedCollections.has(collection);
}
