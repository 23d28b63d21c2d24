/**
 * The storage stack of the clinic database: IndexedDB (or memory), wrapped by field encryption,
 * wrapped by the registry of replication-checkpoint storages that the sync client inspects when it
 * removes stale checkpoints.
 *
 * Field encryption (fieldEncryption.ts) stores each encrypted field as the Base64 of "Salted__", an
 * 8-byte salt and the AES-256-CBC ciphertext of the value's JSON text, key and IV derived from the
 * password and salt with MD5 (the common salted passphrase form); a fresh salt per field and write.
 */

export { withFieldEncryption };

import type { RxStorage, RxStorageInstance, RxStorageInstanceCreationParams } from 'rxdb';
import { indexedStorage } from './indexedStorage';
import { withFieldEncryption } from './fieldEncryption';
import { REPLICATION_META_PREFIX } from './retiredIndexes';

export { REPLICATION_META_PREFIX };

export interface ReplicationMetaHandle {
  storageName: string;
  databaseName: string;
  /** 1, 2, 3 ... for the life of the page. */
  seq: number;
  openedAt: number;
  /** Where it was opened: three frames of the opening call stack. */
  origin: string;
}

const liveHandles = new Set<ReplicationMetaHandle>();
let handleSeq = 0;

function openingOrigin(): string {
  const lines = (new Error().stack ?? '').split('\n').slice(2, 5);
  return lines
    .map((line) => line.trim().replace(/^at /, ''))
    .join(' <- ')
    .slice(0, 300);
}

/** The live checkpoint-storage handles, all or those of one storage name. */
export function replicationMetaHandles(storageName?: string): ReplicationMetaHandle[] {
  return [...liveHandles].filter((h) => storageName === undefined || h.storageName === storageName);
}

export function replicationMetaHandleTotal(): number {
  return liveHandles.size;
}

// RxStorage is generic over its internals and options; the wrappers pass both through unchanged.
type AnyStorage = RxStorage<unknown, unknown>;
type AnyInstance = RxStorageInstance<unknown, unknown, unknown>;

/** Records a handle for every replication-checkpoint storage while it is open. */
export function trackReplicationMetaStorage<S extends AnyStorage>(storage: S): S {
  return Object.assign({}, storage, {
    async createStorageInstance(params: RxStorageInstanceCreationParams<unknown, unknown>): Promise<AnyInstance> {
      const origin = params.collectionName.startsWith(REPLICATION_META_PREFIX) ? openingOrigin() : '';
      const instance = (await storage.createStorageInstance(params)) as AnyInstance;
      if (!params.collectionName.startsWith(REPLICATION_META_PREFIX)) return instance;
      const handle: ReplicationMetaHandle = {
        storageName: params.collectionName,
        databaseName: params.databaseName,
        seq: ++handleSeq,
        openedAt: Date.now(),
        origin,
      };
      liveHandles.add(handle);
      const drop = () => liveHandles.delete(handle);
      const close = instance.close.bind(instance);
      const remove = instance.remove.bind(instance);
      instance.close = () => close().finally(drop);
      instance.remove = () => remove().finally(drop);
      return instance;
    },
  });
}

/** IndexedDB as the clinic database uses it, below field encryption (indexedStorage.ts). */
export function indexedDexieStorage(): AnyStorage {
  return indexedStorage();
}

/** The clinic database's storage: IndexedDB unless a base storage is given (tests use memory). */
export function clinicStorage(base?: AnyStorage): AnyStorage {
  return trackReplicationMetaStorage(withFieldEncryption(base ?? indexedDexieStorage()));
}
