/**
 * Stale checkpoint storages: every hub instance (boot nonce) gives each collection a replication
 * identifier of its own, and so a checkpoint storage of its own; a restarted hub leaves the old
 * ones behind. For one collection this removes the checkpoint storages of earlier instances,
 * except the current instance's, the one of the nonce-less identifier, and the most recently used
 * earlier instance that holds bases (bases.ts: a device back on a hub it was on before finds the
 * state it last agreed with that hub). A storage's bases are carried into the nonce-less storage
 * before it goes, so no base is ever dropped. Each removal: deregistered from the collection's
 * record, then removed, its IndexedDB database deleted, abandoned after 5 s.
 */

import { addConnectedStorageToCollection, type RxCollection } from 'rxdb';
import type { ClinicDatabase } from '../../../db';
import { logInfo } from '../../log';
import { errorText } from '../status/hubErrors';
import { noteStorageClosed } from '../status/storageClosed';
import { carryBases, connectedCheckpointStorages, openMetaStorage, storageActivity, type ConnectedStorage } from './bases';
import { checkpointStorageName, legacyReplicationIdentifier, replicationIdentifier } from './identifiers';
import { oneAtATime, retireCheckpointStorage, STALE_META_REMOVE_TIMEOUT_MS } from './storageRemoval';

export { STALE_META_REMOVE_TIMEOUT, STALE_META_REMOVE_TIMEOUT_MS } from './storageRemoval';

export type NonceInfo = { kind: 'live'; bootNonce: string } | { kind: 'unknown' };

export interface StaleMetaCleanupResult {
  removedCount: number;
  keptCurrent: boolean;
  keptLegacy: boolean;
}

function log(action: string, fields: Record<string, unknown>): void {
  logInfo({ context: 'lan-sync', action, ...fields });
}

async function inspect(db: ClinicDatabase, storage: ConnectedStorage): Promise<{ lastWriteAt: number; hasBases: boolean }> {
  const instance = await openMetaStorage(db, storage.collectionName, storage.schema);
  try {
    return await storageActivity(instance);
  } finally {
    await instance.close();
  }
}

/** Copies a storage's bases into the nonce-less identifier's storage, registering it when needed. */
async function carryIntoLegacy(db: ClinicDatabase, collection: RxCollection, storage: ConnectedStorage, legacy: string): Promise<void> {
  await addConnectedStorageToCollection(collection, legacy, storage.schema as never);
  const source = await openMetaStorage(db, storage.collectionName, storage.schema);
  try {
    const target = await openMetaStorage(db, legacy, storage.schema);
    try {
      const carried = await carryBases(source, target);
      log('stale-meta-bases-carried', { collection: collection.name, metaStorageName: storage.collectionName, carried });
    } finally {
      await target.close();
    }
  } finally {
    await source.close();
  }
}

export function cleanupStaleReplicationMeta(
  db: ClinicDatabase,
  clinicId: string,
  collection: string,
  nonceInfo: NonceInfo,
  isIdle?: () => boolean,
  timeoutMs: number = STALE_META_REMOVE_TIMEOUT_MS,
): Promise<StaleMetaCleanupResult> {
  return oneAtATime(() => cleanup(db, clinicId, collection, nonceInfo, isIdle, timeoutMs));
}

async function cleanup(
  db: ClinicDatabase,
  clinicId: string,
  collection: string,
  nonceInfo: NonceInfo,
  isIdle: (() => boolean) | undefined,
  timeoutMs: number,
): Promise<StaleMetaCleanupResult> {
  const result: StaleMetaCleanupResult = { removedCount: 0, keptCurrent: false, keptLegacy: false };
  const rxCollection = (db.collections as unknown as Record<string, RxCollection | undefined>)[collection];
  if (!rxCollection) return result;
  if (nonceInfo.kind === 'unknown') {
    log('stale-meta-cleanup-skipped-nonce-unknown', { collection });
    return result;
  }
  try {
    const current = await checkpointStorageName(db, collection, replicationIdentifier(clinicId, collection, nonceInfo.bootNonce));
    const legacy = await checkpointStorageName(db, collection, legacyReplicationIdentifier(clinicId, collection));
    const connected = await connectedCheckpointStorages(db, rxCollection);
    if (!connected) return result;
    if (isIdle && !isIdle()) {
      log('stale-meta-cleanup-skipped-not-idle', { collection });
      return result;
    }
    result.keptCurrent = connected.some((s) => s.collectionName === current);
    result.keptLegacy = connected.some((s) => s.collectionName === legacy);
    const earlier = connected.filter((s) => s.collectionName !== current && s.collectionName !== legacy);
    const activity = new Map<string, { lastWriteAt: number; hasBases: boolean }>();
    for (const storage of earlier) activity.set(storage.collectionName, await inspect(db, storage));
    const previous = earlier
      .filter((s) => activity.get(s.collectionName)?.hasBases)
      .sort((a, b) => activity.get(b.collectionName)!.lastWriteAt - activity.get(a.collectionName)!.lastWriteAt)[0];
    if (previous) log('stale-meta-kept-previous-instance', { collection, metaStorageName: previous.collectionName });
    for (const storage of earlier) {
      const metaStorageName = storage.collectionName;
      if (storage === previous) continue;
      if (activity.get(metaStorageName)?.hasBases) {
        try {
          await carryIntoLegacy(db, rxCollection, storage, legacy);
        } catch (err) {
          // The bases stay where they are; the storage is removed by a later clean-up.
          noteStorageClosed(err, `stale-meta-carry:${collection}`, collection);
          log('stale-meta-carry-failed', { collection, metaStorageName, error: errorText(err) });
          continue;
        }
      }
      if (await retireCheckpointStorage(db, rxCollection, storage, timeoutMs)) result.removedCount += 1;
    }
  } catch (err) {
    log('stale-meta-cleanup-error', { collection, error: errorText(err) });
  }
  log('stale-meta-cleanup-summary', { collection, ...result });
  return result;
}
