/**
 * Names of one collection's replication: its identifier carries the clinic and the hub instance
 * (boot nonce), so a restarted hub starts every collection from an empty checkpoint; the form
 * without the nonce is the legacy one, whose checkpoint storage is never removed. Checkpoint
 * storages are named by the replication facility from the collection and the identifier.
 */

import { REPLICATION_META_PREFIX, type ClinicDatabase } from '../../../db';

export function replicationIdentifier(clinicId: string, collection: string, bootNonce: string): string {
  return `morvid-lan-${clinicId}-${collection}-n${bootNonce}`;
}

export function legacyReplicationIdentifier(clinicId: string, collection: string): string {
  return `morvid-lan-${clinicId}-${collection}`;
}

/** The checkpoint storage's name exactly as the replication facility derives it. */
export async function checkpointStorageName(db: ClinicDatabase, collection: string, identifier: string): Promise<string> {
  return REPLICATION_META_PREFIX + (await db.hashFunction([collection, identifier].join('-')));
}
