/**
 * Removing one checkpoint storage of a collection: deregistered from the collection's record, then
 * removed and its IndexedDB database deleted, the removal abandoned after a time limit (it goes on
 * in the background). Used by the clean-up of earlier hub instances (staleMeta.ts) and by the
 * carry into a new instance's storage (bases.ts), each after the storage's bases are held elsewhere.
 */

import { removeConnectedStorageFromCollection, type RxCollection, type RxJsonSchema, type RxStorageInstance } from 'rxdb';
import {
  deleteIndexedDbDatabase,
  replicationMetaHandleTotal,
  replicationMetaHandles,
  underlyingDatabaseName,
  type ClinicDatabase,
} from '../../../db';
import { logInfo } from '../../log';
import { errorText } from '../status/hubErrors';
import { noteStorageClosed } from '../status/storageClosed';

export const STALE_META_REMOVE_TIMEOUT_MS = 5_000;
export const STALE_META_REMOVE_TIMEOUT = 'stale-meta-remove-timeout';

export interface RemovableStorage {
  collectionName: string;
  schema: RxJsonSchema<unknown>;
}

function log(action: string, fields: Record<string, unknown>): void {
  logInfo({ context: 'lan-sync', action, ...fields });
}

async function removeStorage(db: ClinicDatabase, collection: string, storage: RemovableStorage): Promise<void> {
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
async function removeWithin(db: ClinicDatabase, collection: string, storage: RemovableStorage, timeoutMs: number): Promise<void> {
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

/**
 * Deregisters and removes one checkpoint storage; never rejects. Returns whether it was
 * deregistered (a removal that then fails or hangs leaves only a database nothing refers to).
 */
export async function retireCheckpointStorage(
  db: ClinicDatabase,
  collection: RxCollection,
  storage: RemovableStorage,
  timeoutMs: number = STALE_META_REMOVE_TIMEOUT_MS,
): Promise<boolean> {
  const name = collection.name;
  const metaStorageName = storage.collectionName;
  try {
    await removeConnectedStorageFromCollection(collection, metaStorageName, storage.schema as never);
    log('stale-meta-deregistered', { collection: name, metaStorageName });
  } catch (err) {
    noteStorageClosed(err, `stale-meta-deregister:${name}`, name);
    log('stale-meta-remove-failed', { collection: name, metaStorageName, error: errorText(err) });
    return false;
  }
  const now = Date.now();
  const holders = replicationMetaHandles(metaStorageName);
  log('stale-meta-holders-before-delete', {
    collection: name,
    metaStorageName,
    liveHolders: holders.length,
    holders: holders.map((h) => ({ seq: h.seq, ageMs: now - h.openedAt, origin: h.origin })),
  });
  try {
    await removeWithin(db, name, storage, timeoutMs);
    log('stale-meta-removed', { collection: name, metaStorageName });
  } catch (err) {
    noteStorageClosed(err, `stale-meta-delete:${name}`, name);
    const timedOut = err instanceof Error && err.message === STALE_META_REMOVE_TIMEOUT;
    log(timedOut ? 'stale-meta-remove-timeout' : 'stale-meta-remove-failed', { collection: name, metaStorageName, error: errorText(err) });
  }
  return true;
}

let queue: Promise<unknown> = Promise.resolve();

/**
 * Runs the carry into a new instance's storage and the clean-up one at a time: a start that
 * overlaps an earlier one (a reconnect while the earlier start is still carrying) must not remove
 * a storage the other is reading or filling.
 */
export function oneAtATime<T>(work: () => Promise<T>): Promise<T> {
  const run = queue.then(work, work);
  queue = run.catch(() => undefined);
  return run;
}
