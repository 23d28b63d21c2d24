/**
 * Backup destinations: the folders (local, USB, network) that receive every backup of the backup
 * section and of the automatic backup, kept in local storage ("morvid_backup_destinations", a JSON
 * array; anything else reads as an empty list), each with when its last backup succeeded or why
 * it failed.
 *
 * One backup is encrypted once, into the first destination that takes it, and copied from there
 * to the others under the same name (a copy goes to "<name>.tmp" first and is renamed, so a folder
 * never holds half a backup under a backup's name). Old backups are pruned from a folder only
 * after this run put a fresh one there: a folder that keeps failing keeps its last good copies.
 */

import type { ClinicDatabase } from '../../db';
import { APP_VERSION } from '../appVersion';
import { dialog, fs, path } from '../desktop';
import { sessionDbPassword } from '../keys/resolve';
import { errorMessage, logInfo } from '../log';
import { addCatalogEntry, listCatalogEntries, removeCatalogEntriesByPath } from './catalog';
import { BackupError } from './errors';
import { TMP_SUFFIX, generateBackupFilename, parseDateFromFilename } from './filenames';
import {
  getBackupDestinations,
  persistBackupDestinations,
  updateBackupDestination,
  type BackupDestination,
  type BackupDestinationType,
} from './destinationStore';
import { cleanupOrphanTmp, listBackupsInDirectory } from './folders';
import { writeV2BackupNative, type WriteBackupProgress } from './writer';

export interface BackupFanOutResult {
  destinationId: string;
  label: string;
  ok: boolean;
  error?: string;
}

export interface CleanupResult {
  deleted: string[];
  kept: string[];
  errors: string[];
}

export type DestinationStatus = 'failed' | 'ok' | 'never';

export const DEFAULT_RETENTION_DAYS = 30;
export const DEFAULT_DESTINATION_LABEL = 'Local Backups';
export const DEFAULT_DESTINATION_SUFFIX = 'Morvid/backups';
const DEFAULT_DESTINATION_FALLBACK = '~/Documents/Morvid/backups';
const DAY_MS = 86_400_000;

function log(action: string, fields: Record<string, unknown> = {}): void {
  logInfo({ context: 'backup', action, ...fields });
}

function randomHex(bytes: number): string {
  return Array.from(crypto.getRandomValues(new Uint8Array(bytes)), (b) => b.toString(16).padStart(2, '0')).join('');
}

export {
  BACKUP_DESTINATIONS_KEY,
  getBackupDestinations,
  getEnabledBackupDestinations,
  updateBackupDestination,
  type BackupDestination,
  type BackupDestinationType,
} from './destinationStore';

// ---- the list ----

export function destinationStatus(d: Pick<BackupDestination, 'lastBackupAt' | 'lastBackupError'>): DestinationStatus {
  if (d.lastBackupError) return 'failed';
  return d.lastBackupAt ? 'ok' : 'never';
}

/**
 * USB: a macOS volume, a Windows drive D to Z, or a Linux removable mount (/media/, /run/media/);
 * network: a share ("\\server", "//server", "smb://"); anything else is local (drive C included).
 */
export function classifyDestinationPath(folder: string): BackupDestinationType {
  const p = folder.toLowerCase();
  if (p.startsWith('/volumes/') || /^[d-z]:\\/.test(p) || p.startsWith('/media/') || p.startsWith('/run/media/')) return 'usb';
  if (p.startsWith('\\\\') || p.startsWith('//') || p.includes('smb://')) return 'network';
  return 'local';
}

/** Writes one byte to a probe file in the folder and removes it again. */
export async function validateBackupDestination(folder: string): Promise<{ ok: true } | { ok: false; reason: string }> {
  if (folder.trim() === '') return { ok: false, reason: BackupError.destinationEmpty };
  try {
    const probe = await path.join(folder, `morvid-write-probe-${randomHex(4)}.tmp`);
    await fs.writeFile(probe, new Uint8Array([0]));
    await fs.remove(probe);
    return { ok: true };
  } catch (err) {
    logInfo({ context: 'backup-destinations', action: 'validate-failed', path: folder, error: errorMessage(err) });
    return { ok: false, reason: BackupError.destinationNotWritable };
  }
}

export async function addBackupDestination(folder: string, label: string, type?: BackupDestinationType): Promise<BackupDestination> {
  const valid = await validateBackupDestination(folder);
  if (!valid.ok) throw new Error(valid.reason);
  const destination: BackupDestination = {
    id: randomHex(4),
    path: folder,
    label,
    type: type ?? classifyDestinationPath(folder),
    retentionDays: DEFAULT_RETENTION_DAYS,
    enabled: true,
    lastBackupAt: null,
    lastBackupError: null,
  };
  persistBackupDestinations([...getBackupDestinations(), destination]);
  console.info('[Morvid] Backup destination added', { id: destination.id, path: folder });
  return destination;
}

export function removeBackupDestination(id: string): boolean {
  const list = getBackupDestinations();
  const rest = list.filter((d) => d.id !== id);
  if (rest.length === list.length) return false;
  persistBackupDestinations(rest);
  console.info('[Morvid] Backup destination removed', { id });
  return true;
}

// Whatever separator the platform's join used and whether a trailing one was typed.
function isDefaultDestinationPath(folder: string): boolean {
  return folder.replace(/\\/g, '/').replace(/\/+$/, '').endsWith(DEFAULT_DESTINATION_SUFFIX);
}

/** The default folder "Documents/Morvid/backups", added once and found again afterwards. */
export async function ensureDefaultBackupDestination(): Promise<BackupDestination> {
  const existing = getBackupDestinations().find((d) => isDefaultDestinationPath(d.path));
  if (existing) return existing;
  let folder: string;
  try {
    folder = await path.join(await path.documentDir(), 'Morvid', 'backups');
  } catch {
    folder = DEFAULT_DESTINATION_FALLBACK;
  }
  try {
    await fs.mkdir(folder, { recursive: true });
  } catch {
    // the probe of the add tells whether the folder can be used
  }
  return addBackupDestination(folder, DEFAULT_DESTINATION_LABEL, 'local');
}

export async function pickBackupDestination(): Promise<string | null> {
  const picked = await dialog.open({ title: 'Select Backup Destination', directory: true, multiple: false });
  if (Array.isArray(picked)) return picked[0] ?? null;
  return picked;
}

// ---- writing to the destinations ----

async function catalogDestinationWrite(db: ClinicDatabase, filePath: string, sha256: string | undefined, sizeBytes: number): Promise<void> {
  if (!sha256) {
    log('catalog-skip-no-sha', { path: filePath });
    return;
  }
  const schemaVersion = db.patients?.schema.version ?? 0;
  try {
    await addCatalogEntry({
      path: filePath,
      createdAt: Date.now(),
      sha256,
      sizeBytes,
      location: 'native',
      migrationContext: { fromSchemaVersion: schemaVersion, toSchemaVersion: schemaVersion, appVersionAtBackup: APP_VERSION },
    });
  } catch (err) {
    log('catalog-add-failed', { path: filePath, error: errorMessage(err) });
  }
}

function recordSuccess(id: string): void {
  updateBackupDestination(id, { lastBackupAt: Date.now(), lastBackupError: null });
}

function recordFailure(id: string, error: string): void {
  updateBackupDestination(id, { lastBackupError: error });
}

async function copyInto(from: string, folder: string, filename: string): Promise<string> {
  const target = await path.join(folder, filename);
  const tmp = target + TMP_SUFFIX;
  // What an earlier copy cut off by a crash left in this folder goes first (this program's names only).
  await cleanupOrphanTmp(target);
  try {
    await fs.copyFile(from, tmp);
    await fs.rename(tmp, target);
  } catch (err) {
    await fs.remove(tmp).catch(() => undefined);
    throw err;
  }
  return target;
}

/**
 * One backup to every destination given, in order: the first that takes the written file holds
 * the primary copy, the rest (those that failed before it included) get a copy of that file.
 */
export async function writeBackupToDestinations(
  db: ClinicDatabase,
  destinations: readonly BackupDestination[],
  onProgress?: (progress: WriteBackupProgress) => void,
): Promise<BackupFanOutResult[]> {
  if (destinations.length === 0) return [];
  const passphrase = sessionDbPassword.getValue();
  if (!passphrase) {
    log('skip-locked');
    return destinations.map((d) => ({ destinationId: d.id, label: d.label, ok: false, error: BackupError.sessionLocked }));
  }
  const filename = generateBackupFilename();
  const errors = new Map<string, string>();
  let primary: { destination: BackupDestination; path: string; sha256?: string; sizeBytes: number } | null = null;

  for (const dest of destinations) {
    try {
      const written = await writeV2BackupNative(db, await path.join(dest.path, filename), passphrase, onProgress, { computeSha: true });
      primary = { destination: dest, path: written.path, sha256: written.sha256, sizeBytes: written.sizeBytes };
      recordSuccess(dest.id);
      await catalogDestinationWrite(db, written.path, written.sha256, written.sizeBytes);
      break;
    } catch (err) {
      const error = errorMessage(err);
      errors.set(dest.id, error);
      recordFailure(dest.id, error);
      log('native-primary-write-failed', { dest: dest.id, error });
    }
  }
  if (!primary) {
    return destinations.map((d) => ({ destinationId: d.id, label: d.label, ok: false, error: errors.get(d.id) ?? BackupError.createFailed }));
  }

  const ok = new Set<string>([primary.destination.id]);
  for (const dest of destinations) {
    if (dest.id === primary.destination.id) continue;
    try {
      const copied = await copyInto(primary.path, dest.path, filename);
      errors.delete(dest.id);
      ok.add(dest.id);
      recordSuccess(dest.id);
      await catalogDestinationWrite(db, copied, primary.sha256, primary.sizeBytes);
    } catch (err) {
      const error = errorMessage(err);
      errors.set(dest.id, error);
      recordFailure(dest.id, error);
      log('native-copy-failed', { dest: dest.id, error });
    }
  }
  return destinations.map((d) =>
    ok.has(d.id) ? { destinationId: d.id, label: d.label, ok: true } : { destinationId: d.id, label: d.label, ok: false, error: errors.get(d.id) ?? BackupError.createFailed },
  );
}

// ---- retention ----

/**
 * Removes the folder's backups older than its retention days (by the date in the name). Only
 * backups this program wrote and catalogued are ever removed: a destination folder may hold the
 * clinic's own copies (a hand-copied backup, another program's files), which are never touched.
 */
export async function cleanupOldBackups(destination: BackupDestination, now: number = Date.now()): Promise<CleanupResult> {
  const result: CleanupResult = { deleted: [], kept: [], errors: [] };
  if (!(destination.retentionDays > 0)) return result;
  const cutoff = now - destination.retentionDays * DAY_MS;
  let catalogued: Set<string>;
  try {
    catalogued = new Set((await listCatalogEntries()).map((e) => e.path));
  } catch (err) {
    log('retention-catalog-unreadable', { error: errorMessage(err) });
    return result;
  }
  for (const file of await listBackupsInDirectory(destination.path)) {
    const ours = catalogued.has(file.path) && parseDateFromFilename(file.name) !== null;
    if (!ours || file.date <= 0 || file.date >= cutoff) {
      result.kept.push(file.path);
      continue;
    }
    try {
      await fs.remove(file.path);
      result.deleted.push(file.path);
    } catch (err) {
      result.errors.push(file.path);
      log('retention-remove-failed', { path: file.path, error: errorMessage(err) });
      continue;
    }
    try {
      await removeCatalogEntriesByPath(file.path);
    } catch (err) {
      log('retention-catalog-failed', { path: file.path, error: errorMessage(err) });
    }
  }
  if (result.deleted.length > 0) {
    console.info('[Morvid] Retention cleanup completed', { destination: destination.id, deleted: result.deleted.length, kept: result.kept.length });
  }
  return result;
}

/**
 * Retention for the enabled destinations that this run's fan-out wrote a fresh backup to; a
 * destination whose write failed is left as it is, its older backups being the newest it holds.
 */
export async function cleanupAllDestinations(
  destinations: readonly BackupDestination[],
  written: readonly BackupFanOutResult[],
): Promise<Record<string, CleanupResult>> {
  const fresh = new Set(written.filter((r) => r.ok).map((r) => r.destinationId));
  const out: Record<string, CleanupResult> = {};
  for (const dest of destinations) {
    if (!dest.enabled || !fresh.has(dest.id)) continue;
    try {
      out[dest.id] = await cleanupOldBackups(dest);
    } catch (err) {
      log('retention-cleanup-failed', { dest: dest.id, error: errorMessage(err) });
    }
  }
  return out;
}

// ---- health ----

export type BackupHealth = 'good' | 'warning' | 'critical' | 'unknown';

const HOUR_MS = 3_600_000;

/** From the newest backup among the enabled destinations: under 24 h good, under 72 h warning. */
export function backupHealth(destinations: readonly BackupDestination[], inDesktopShell: boolean, now: number = Date.now()): BackupHealth {
  if (!inDesktopShell) return 'unknown';
  const times = destinations.filter((d) => d.enabled && d.lastBackupAt).map((d) => d.lastBackupAt as number);
  if (times.length === 0) return 'unknown';
  const age = now - Math.max(...times);
  if (age < 24 * HOUR_MS) return 'good';
  if (age < 72 * HOUR_MS) return 'warning';
  return 'critical';
}
