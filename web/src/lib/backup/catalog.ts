/**
 * The backup catalog: which backup files this device wrote, with their SHA-256 digests, so a
 * restore can tell a file that changed after it was written. One IndexedDB database
 * "morvid-backup-catalog" (version 1, object store "entries" keyed by id); every operation opens
 * it and closes it again. Entries older than the longest retention window of the destinations
 * (at least 30 days) are dropped whenever one is added.
 */

import { errorMessage, logInfo } from '../log';
import { getBackupDestinations } from './destinationStore';

export const CATALOG_DATABASE_NAME = 'morvid-backup-catalog';
const CATALOG_VERSION = 1;
const STORE = 'entries';
const DAY_MS = 86_400_000;
export const MIN_CATALOG_RETENTION_DAYS = 30;

export interface MigrationContext {
  fromSchemaVersion: number;
  toSchemaVersion: number;
  appVersionAtBackup: string;
}

export interface BackupCatalogEntry {
  id: string;
  /** Full path of the file; empty for a file handed to the browser. */
  path: string;
  sha256: string;
  sizeBytes: number;
  createdAt: number;
  location: 'native' | 'browser-download';
  migrationContext: MigrationContext;
}

function log(action: string, fields: Record<string, unknown> = {}): void {
  logInfo({ context: 'backup-catalog', action, ...fields });
}

function openCatalog(): Promise<IDBDatabase> {
  return new Promise((resolve, reject) => {
    const request = indexedDB.open(CATALOG_DATABASE_NAME, CATALOG_VERSION);
    request.onupgradeneeded = () => {
      const db = request.result;
      if (!db.objectStoreNames.contains(STORE)) db.createObjectStore(STORE, { keyPath: 'id' });
    };
    request.onsuccess = () => resolve(request.result);
    request.onerror = () => reject(request.error);
  });
}

/** One transaction over the entries; resolves with body's value once it committed. */
async function withEntries<T>(mode: IDBTransactionMode, body: (store: IDBObjectStore, done: (value: T) => void) => void): Promise<T> {
  const db = await openCatalog();
  try {
    return await new Promise<T>((resolve, reject) => {
      const tx = db.transaction(STORE, mode);
      let result: T;
      tx.oncomplete = () => resolve(result);
      tx.onerror = () => reject(tx.error);
      tx.onabort = () => reject(tx.error ?? new Error('backup catalog transaction aborted'));
      body(tx.objectStore(STORE), (value) => {
        result = value;
      });
    });
  } finally {
    db.close();
  }
}

function allEntries(store: IDBObjectStore, then: (entries: BackupCatalogEntry[]) => void): void {
  const request = store.getAll();
  request.onsuccess = () => then(request.result as BackupCatalogEntry[]);
}

/** The largest retentionDays among the destinations, at least 30 (30 when they cannot be read). */
export function catalogRetentionDays(): number {
  try {
    const longest = Math.max(0, ...getBackupDestinations().map((d) => (Number.isFinite(d.retentionDays) ? d.retentionDays : 0)));
    return Math.max(MIN_CATALOG_RETENTION_DAYS, longest);
  } catch {
    return MIN_CATALOG_RETENTION_DAYS;
  }
}

const BASE36 = '0123456789abcdefghijklmnopqrstuvwxyz';

function entryId(createdAt: number): string {
  const bytes = crypto.getRandomValues(new Uint8Array(8));
  return `backup-${createdAt}-${Array.from(bytes, (b) => BASE36[b % 36]).join('')}`;
}

/** The folders whose old backups a destination's retention removes (enabled, with a retention). */
function retainedFolders(): string[] {
  try {
    return getBackupDestinations()
      .filter((d) => d.enabled && d.retentionDays > 0)
      .map((d) => d.path.replace(/[\\/]+$/, ''));
  } catch {
    return [];
  }
}

function inFolder(path: string, folder: string): boolean {
  return path.length > folder.length && path.startsWith(folder) && /[\\/]/.test(path[folder.length]);
}

/**
 * Drops entries older than the retention window; answers how many went. Entries of backups in a
 * destination folder stay until that destination's retention removes the file with its entry:
 * retention removes only catalogued backups, so an entry dropped first would leave its file for good.
 */
export async function collectCatalogGarbage(now: number = Date.now()): Promise<number> {
  const cutoff = now - catalogRetentionDays() * DAY_MS;
  const folders = retainedFolders();
  const removed = await withEntries<number>('readwrite', (store, done) => {
    allEntries(store, (entries) => {
      const old = entries.filter((e) => e.createdAt < cutoff && !folders.some((f) => inFolder(e.path, f)));
      for (const e of old) store.delete(e.id);
      done(old.length);
    });
  });
  if (removed > 0) log('gc', { removed, cutoff });
  return removed;
}

export async function addCatalogEntry(entry: Omit<BackupCatalogEntry, 'id'>): Promise<BackupCatalogEntry> {
  try {
    await collectCatalogGarbage();
  } catch (err) {
    log('gc-failed', { error: errorMessage(err) });
  }
  // A file written again under the same name (two backups in one second) replaces its entry:
  // the old one's digest would no longer match the file and show as a failed backup.
  if (entry.path) await removeCatalogEntriesByPath(entry.path);
  const stored: BackupCatalogEntry = { ...entry, id: entryId(entry.createdAt) };
  await withEntries<void>('readwrite', (store) => void store.put(stored));
  log('add', { id: stored.id, createdAt: stored.createdAt });
  return stored;
}

/** Every entry, newest createdAt first. */
export async function listCatalogEntries(): Promise<BackupCatalogEntry[]> {
  const entries = await withEntries<BackupCatalogEntry[]>('readonly', (store, done) => allEntries(store, done));
  return entries.sort((a, b) => b.createdAt - a.createdAt);
}

/** Removes every entry of exactly this path; 0 for an empty path. */
export async function removeCatalogEntriesByPath(path: string): Promise<number> {
  if (!path) return 0;
  const removed = await withEntries<number>('readwrite', (store, done) => {
    allEntries(store, (entries) => {
      const matching = entries.filter((e) => e.path === path);
      for (const e of matching) store.delete(e.id);
      done(matching.length);
    });
  });
  if (removed > 0) log('remove-by-path', { path, removed });
  return removed;
}
