/**
 * The migration checkpoint: one durable record of how far a schema migration got, so that a run cut
 * short (closed window, crash, cancel) is continued rather than guessed at. IndexedDB database
 * "morvid-migration-checkpoint" (version 1), object store "checkpoint", key "current". The record is
 * never deleted; a later start continues it.
 */

export const CHECKPOINT_DATABASE_NAME = 'morvid-migration-checkpoint';
const CHECKPOINT_DB_VERSION = 1;
const STORE = 'checkpoint';
const KEY = 'current';

export type CheckpointCollectionStatus = 'pending' | 'running' | 'paused' | 'done' | 'error';

export interface CheckpointCollection {
  sourceVersion: number;
  targetVersion: number;
  handledDocs: number;
  totalDocs: number;
  lastBatchAt: number;
  status: CheckpointCollectionStatus;
}

export interface MigrationCheckpoint {
  appVersionAtStart: string;
  backupPath: string;
  backupSha256: string;
  startedAt: number;
  lastUpdatedAt: number;
  collections: Record<string, CheckpointCollection>;
}

// One connection for the page: a run writes the record after every batch, and opening the
// database each time costs more than the write. Another page's upgrade or delete closes it.
let connection: Promise<IDBDatabase> | null = null;

function openCheckpointDb(): Promise<IDBDatabase> {
  connection ??= new Promise<IDBDatabase>((resolve, reject) => {
    const request = indexedDB.open(CHECKPOINT_DATABASE_NAME, CHECKPOINT_DB_VERSION);
    request.onupgradeneeded = () => {
      if (!request.result.objectStoreNames.contains(STORE)) request.result.createObjectStore(STORE);
    };
    request.onsuccess = () => {
      const db = request.result;
      db.onversionchange = () => {
        db.close();
        connection = null;
      };
      db.onclose = () => {
        connection = null;
      };
      resolve(db);
    };
    request.onerror = () => {
      connection = null;
      reject(request.error);
    };
  });
  return connection;
}

async function withStore<T>(mode: IDBTransactionMode, body: (store: IDBObjectStore) => IDBRequest | null): Promise<T> {
  const db = await openCheckpointDb();
  return new Promise<T>((resolve, reject) => {
    let tx: IDBTransaction;
    try {
      tx = db.transaction(STORE, mode);
    } catch (err) {
      connection = null;
      reject(err);
      return;
    }
    const request = body(tx.objectStore(STORE));
    tx.oncomplete = () => resolve((request?.result ?? null) as T);
    tx.onerror = () => reject(tx.error);
    tx.onabort = () => reject(tx.error ?? new Error('migration checkpoint transaction aborted'));
  });
}

/** The stored record, or null when there is none. */
export async function readCheckpoint(): Promise<MigrationCheckpoint | null> {
  const found = await withStore<MigrationCheckpoint | undefined | null>('readonly', (store) => store.get(KEY));
  return found ?? null;
}

function describe(value: unknown): string {
  try {
    return typeof value === 'string' ? value : String(JSON.stringify(value));
  } catch {
    return String(value);
  }
}

/** Throws the type error that names the first field of the record that is wrong. */
export function checkCheckpointPayload(payload: unknown): asserts payload is MigrationCheckpoint {
  const prefix = '[Morvid] writeCheckpoint: ';
  if (typeof payload !== 'object' || payload === null) throw new TypeError(`${prefix}payload must be a non-null object`);
  const p = payload as Record<string, unknown>;
  if (typeof p.appVersionAtStart !== 'string') {
    throw new TypeError(`${prefix}appVersionAtStart is required and must be a string (received: ${describe(p.appVersionAtStart)})`);
  }
  if (typeof p.backupPath !== 'string') throw new TypeError(`${prefix}backupPath is required and must be a string`);
  if (typeof p.backupSha256 !== 'string') throw new TypeError(`${prefix}backupSha256 is required and must be a string`);
  if (typeof p.startedAt !== 'number') throw new TypeError(`${prefix}startedAt is required and must be a number`);
  if (typeof p.lastUpdatedAt !== 'number') throw new TypeError(`${prefix}lastUpdatedAt is required and must be a number`);
  if (typeof p.collections !== 'object' || p.collections === null) {
    throw new TypeError(`${prefix}collections is required and must be an object`);
  }
}

export async function writeCheckpoint(payload: MigrationCheckpoint): Promise<void> {
  checkCheckpointPayload(payload);
  const copy = structuredClone(payload);
  await withStore<unknown>('readwrite', (store) => store.put(copy, KEY));
}
