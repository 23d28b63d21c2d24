/**
 * The small unencrypted database "morvid_bootstrap": the one BootstrapRecord that turns what the user
 * types into the clinic database password, and the back-fill cursors. Every operation opens the
 * database itself and closes it when done.
 */

import { CLINIC_DATABASE_NAME, clinicStorageNames } from '../../db';
import { logInfo } from '../log';
import { newSaltHex } from './keyMaterial';

export const BOOTSTRAP_DATABASE_NAME = 'morvid_bootstrap';
const BOOTSTRAP_VERSION = 2;
const CONFIG_STORE = 'config';
const BACKFILL_STORE = 'backfill_state';
const RECORD_KEY = 'bootstrap';

export interface BootstrapRecord {
  isSetUp?: boolean;
  salt?: string;
  kdVersion?: number;
  keyHash?: string;
  recoveryKeyHash?: string;
  recoveryKeySalt?: string;
  encryptedDbPassword?: string;
  passwordWrappedDbPassword?: string;
  joinedDevice?: boolean;
  clinicId?: string;
}

/** A patch: undefined leaves a field alone, null stores null. */
export type BootstrapPatch = { [K in keyof BootstrapRecord]?: BootstrapRecord[K] | null };

export interface BackfillRow {
  cursor?: unknown;
  complete?: boolean;
}

function openBootstrap(): Promise<IDBDatabase> {
  return new Promise((resolve, reject) => {
    const request = indexedDB.open(BOOTSTRAP_DATABASE_NAME, BOOTSTRAP_VERSION);
    request.onupgradeneeded = () => {
      const db = request.result;
      if (!db.objectStoreNames.contains(CONFIG_STORE)) db.createObjectStore(CONFIG_STORE);
      if (!db.objectStoreNames.contains(BACKFILL_STORE)) db.createObjectStore(BACKFILL_STORE);
    };
    request.onsuccess = () => resolve(request.result);
    request.onerror = () => reject(request.error);
  });
}

/** Runs one transaction over one store and resolves with body's value once the transaction completed. */
async function withStore<T>(
  store: string,
  mode: IDBTransactionMode,
  body: (s: IDBObjectStore, done: (value: T) => void) => void,
): Promise<T> {
  const db = await openBootstrap();
  try {
    return await new Promise<T>((resolve, reject) => {
      const tx = db.transaction(store, mode);
      let result: T;
      tx.oncomplete = () => resolve(result);
      tx.onerror = () => reject(tx.error);
      tx.onabort = () => reject(tx.error ?? new Error('bootstrap transaction aborted'));
      body(tx.objectStore(store), (value) => {
        result = value;
      });
    });
  } finally {
    db.close();
  }
}

function mergeInto<T extends object>(store: IDBObjectStore, key: string, patch: Record<string, unknown>): void {
  const get = store.get(key);
  get.onsuccess = () => {
    const current = (get.result as T | undefined) ?? {};
    const next: Record<string, unknown> = { ...current };
    for (const [field, value] of Object.entries(patch)) if (value !== undefined) next[field] = value;
    store.put(next, key);
  };
}

export function readBootstrapRecord(): Promise<BootstrapRecord | null> {
  return withStore<BootstrapRecord | null>(CONFIG_STORE, 'readonly', (store, done) => {
    const get = store.get(RECORD_KEY);
    get.onsuccess = () => done((get.result as BootstrapRecord | undefined) ?? null);
  });
}

export function mergeBootstrapRecord(patch: BootstrapPatch): Promise<void> {
  return withStore<void>(CONFIG_STORE, 'readwrite', (store) => mergeInto<BootstrapRecord>(store, RECORD_KEY, patch));
}

export async function isSetupDone(): Promise<boolean> {
  return (await readBootstrapRecord())?.isSetUp === true;
}

export function clearBootstrapRecord(): Promise<void> {
  return withStore<void>(CONFIG_STORE, 'readwrite', (store) => void store.clear());
}

export function setBackfillCursor(key: string, cursor: unknown): Promise<void> {
  return withStore<void>(BACKFILL_STORE, 'readwrite', (store) => mergeInto<BackfillRow>(store, key, { cursor }));
}

export function markBackfillComplete(key: string): Promise<void> {
  return withStore<void>(BACKFILL_STORE, 'readwrite', (store) => mergeInto<BackfillRow>(store, key, { complete: true }));
}

export interface BackfillState {
  cursors: Record<string, unknown>;
  complete: Record<string, true>;
}

export function readBackfillState(): Promise<BackfillState> {
  return withStore<BackfillState>(BACKFILL_STORE, 'readonly', (store, done) => {
    const state: BackfillState = { cursors: {}, complete: {} };
    const cursorRequest = store.openCursor();
    cursorRequest.onsuccess = () => {
      const cursor = cursorRequest.result;
      if (!cursor) {
        done(state);
        return;
      }
      const row = cursor.value as BackfillRow;
      const key = String(cursor.key);
      if (row && 'cursor' in row) state.cursors[key] = row.cursor;
      if (row?.complete === true) state.complete[key] = true;
      cursor.continue();
    };
  });
}

export function clearBackfillState(): Promise<void> {
  return withStore<void>(BACKFILL_STORE, 'readwrite', (store) => void store.clear());
}

/** Opens morvid_clinic at version 1: an upgrade means it did not exist, so the probe's database is removed again. */
function probeClinicDb(): Promise<boolean> {
  return new Promise((resolve) => {
    let created = false;
    const request = indexedDB.open(CLINIC_DATABASE_NAME, 1);
    request.onupgradeneeded = () => {
      created = true;
    };
    request.onsuccess = () => {
      request.result.close();
      if (!created) {
        resolve(true);
        return;
      }
      const removal = indexedDB.deleteDatabase(CLINIC_DATABASE_NAME);
      removal.onsuccess = removal.onerror = removal.onblocked = () => resolve(false);
    };
    request.onerror = () => {
      console.warn('[Morvid] clinicDbExists probe failed', request.error);
      resolve(false);
    };
  });
}

/** Whether the clinic database (or one of the storage databases made for it) exists. */
export async function clinicDbExists(): Promise<boolean> {
  if (typeof indexedDB.databases !== 'function') return probeClinicDb();
  let names: string[];
  try {
    names = (await indexedDB.databases()).map((d) => d.name ?? '');
  } catch {
    console.info('[Morvid] indexedDB.databases() threw, using probe fallback');
    return probeClinicDb();
  }
  const own = new Set([CLINIC_DATABASE_NAME, ...clinicStorageNames(CLINIC_DATABASE_NAME)]);
  return names.some((name) => own.has(name) || name.startsWith(`rxdb-dexie-${CLINIC_DATABASE_NAME}--`));
}

const LEGACY_KEYS = {
  passwordHash: 'morvid_clinic_password_hash',
  kdVersion: 'morvid_kd_version',
  salt: 'morvid_kd_salt',
  recoveryKeyHash: 'morvid_recovery_key_hash',
  encryptedDbPassword: 'morvid_encrypted_db_password',
} as const;

/** The one-time move of the key material that older versions kept in local storage. */
export async function migrateLegacyBootstrap(): Promise<void> {
  if (await readBootstrapRecord()) return;
  const read = (key: string) => {
    try {
      return localStorage.getItem(key);
    } catch {
      return null;
    }
  };
  if (read(LEGACY_KEYS.passwordHash) === null) return;
  const version = parseInt(read(LEGACY_KEYS.kdVersion) ?? '', 10);
  await mergeBootstrapRecord({
    isSetUp: true,
    salt: read(LEGACY_KEYS.salt) ?? newSaltHex(),
    kdVersion: Number.isFinite(version) ? version : 0,
    recoveryKeyHash: read(LEGACY_KEYS.recoveryKeyHash) ?? undefined,
    encryptedDbPassword: read(LEGACY_KEYS.encryptedDbPassword) ?? undefined,
  });
  for (const key of Object.values(LEGACY_KEYS)) {
    try {
      localStorage.removeItem(key);
    } catch {
      // The record exists now, so the move does not run again.
    }
  }
  logInfo({ context: 'migration', action: 'localStorage_to_bootstrap_db' });
}
