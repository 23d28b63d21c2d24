/**
 * Stale checkpoint storages: every hub instance (boot nonce) gives each collection a replication
 * identifier of its own, and so a checkpoint storage of its own; a restarted hub leaves the old
 * ones behind. For one collection this removes every checkpoint storage except the current
 * instance's and the legacy one without a nonce: deregistered from the collection's record, then
 * removed, its IndexedDB database deleted, each removal abandoned after 5 s.
 */

import {
  getAllCollectionDocuments,
  removeConnectedStorageFromCollection,
  type RxCollection,
  type RxJsonSchema,
  type RxStorageInstance,
} from 'rxdb';
import {
  REPLICATION_META_PREFIX,
  deleteIndexedDbDatabase,
  replicationMetaHandleTotal,
  replicationMetaHandles,
  underlyingDatabaseName,
  type ClinicDatabase,
} from '../../../db';
import { logInfo } from '../../log';
import { errorText } from '../status/hubErrors';
import { noteStorageClosed } from '../status/storageClosed';
import { checkpointStorageName, legacyReplicationIdentifier, replicationIdentifier } from './identifiers';

export type NonceInfo = { kind: 'live'; bootNonce: string } | { kind: 'unknown' };

export interface StaleMetaCleanupResult {
  removedCount: number;
  keptCurrent: boolean;
  keptLegacy: boolean;
}

export const STALE_META_REMOVE_TIMEOUT_MS = 5_000;
export const STALE_META_REMOVE_TIMEOUT = 'stale-meta-remove-timeout';

interface ConnectedStorage {
  collectionName: string;
  schema: RxJsonSchema<unknown>;
}

function log(action: string, fields: Record<string, unknown>): void {
  logInfo({ context: 'lan-sync', action, ...fields });
}

async function removeStorage(db: ClinicDatabase, collection: string, storage: ConnectedStorage): Promise<void> {
  const instance = (await db.storage.createStorageInstance({
    databaseName: db.name,
    collectionName: storage.collectionName,
    databaseInstanceToken: db.token,
    multiInstance: db.multiInstance,
    options: {},
    schema: storage.schema as never,
    password: db.password,
    devMode: false,
  })) as RxStorageInstance<unknown, unknown, unknown>;
  await instance.remove();
  log('stale-meta-holders-after-remove', {
    collection,
    metaStorageName: storage.collectionName,
    liveHolders: replicationMetaHandles(storage.collectionName).length,
    totalLiveMetaHandles: replicationMetaHandleTotal(),
  });
  await deleteIndexedDbDatabase(underlyingDatabaseName(db.name, storage.schema.version, storage.collectionName));
}

/** The removal raced against its time limit; a removal that loses goes on in the background. */
async function removeWithin(db: ClinicDatabase, collection: string, storage: ConnectedStorage, timeoutMs: number): Promise<void> {
  let timer: ReturnType<typeof setTimeout> | undefined;
  const removal = removeStorage(db, collection, storage);
  removal.catch(() => undefined);
  const timeout = new Promise<never>((_, reject) => {
    timer = setTimeout(() => reject(new Error(STALE_META_REMOVE_TIMEOUT)), timeoutMs);
  });
  try {
    await Promise.race([removal, timeout]);
  } finally {
    clearTimeout(timer);
  }
}

export async function cleanupStaleReplicationMeta(
  db: ClinicDatabase,
  clinicId: string,
  collection: string,
  nonceInfo: NonceInfo,
  isIdle?: () => boolean,
  timeoutMs: number = STALE_META_REMOVE_TIMEOUT_MS,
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
    const version = rxCollection.schema.version;
    const records = await getAllCollectionDocuments(db.internalStore);
    const record = records.find((doc) => {
      const data = doc.data as { name?: string; version?: number };
      return data.name === collection && data.version === version;
    });
    if (!record) return result;
    if (isIdle && !isIdle()) {
      log('stale-meta-cleanup-skipped-not-idle', { collection });
      return result;
    }
    const connected = ((record.data as { connectedStorages?: ConnectedStorage[] }).connectedStorages ?? []).filter((s) =>
      s.collectionName.startsWith(REPLICATION_META_PREFIX),
    );
    result.keptCurrent = connected.some((s) => s.collectionName === current);
    result.keptLegacy = connected.some((s) => s.collectionName === legacy);
    for (const storage of connected) {
      const metaStorageName = storage.collectionName;
      if (metaStorageName === current || metaStorageName === legacy) continue;
      try {
        await removeConnectedStorageFromCollection(rxCollection, metaStorageName, storage.schema);
        result.removedCount += 1;
        log('stale-meta-deregistered', { collection, metaStorageName });
      } catch (err) {
        noteStorageClosed(err, `stale-meta-deregister:${collection}`, collection);
        log('stale-meta-remove-failed', { collection, metaStorageName, error: errorText(err) });
        continue;
      }
      const now = Date.now();
      const holders = replicationMetaHandles(metaStorageName);
      log('stale-meta-holders-before-delete', {
        collection,
        metaStorageName,
        liveHolders: holders.length,
        holders: holders.map((h) => ({ seq: h.seq, ageMs: now - h.openedAt, origin: h.origin })),
      });
      try {
        await removeWithin(db, collection, storage, timeoutMs);
        log('stale-meta-removed', { collection, metaStorageName });
      } catch (err) {
        noteStorageClosed(err, `stale-meta-delete:${collection}`, collection);
        const timedOut = err instanceof Error && err.message === STALE_META_REMOVE_TIMEOUT;
        log(timedOut ? 'stale-meta-remove-timeout' : 'stale-meta-remove-failed', { collection, metaStorageName, error: errorText(err) });
      }
    }
  } catch (err) {
    log('stale-meta-cleanup-error', { collection, error: errorText(err) });
  }
  log('stale-meta-cleanup-summary', { collection, ...result });
  return result;
}
