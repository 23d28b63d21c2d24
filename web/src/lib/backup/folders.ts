/**
 * The backup folders on disk: listing the backups of a folder, removing stale temporary files,
 * keeping the pre-migration folder to its last five backups, the digest of a written file and the
 * file picker of the restore card. Everything goes through the shell's file-system plug-in.
 *
 * Temporary-file clean-up removes only this program's own temporary names, only when their age can
 * be read and is at least an hour, and never through a symbolic link: a backup folder may be a USB
 * stick or a network share that other programs use too.
 */

import { dialog, fs, invoke, path, type DirEntry } from '../desktop';
import { errorMessage, logInfo } from '../log';
import { removeCatalogEntriesByPath } from './catalog';
import { sha256HexOfBytes } from './crypto';
import { BACKUP_EXTENSION, MIGRATION_BACKUPS_FOLDER, isOwnTemporaryName, parseDateFromFilename } from './filenames';

export const ORPHAN_TMP_AGE_MS = 3_600_000;
export const MIGRATION_BACKUPS_KEPT = 5;

function log(action: string, fields: Record<string, unknown> = {}): void {
  logInfo({ context: 'backup', action, ...fields });
}

/** The folder of pre-migration backups and safety snapshots under the application data folder. */
export async function migrationBackupsDir(): Promise<string> {
  return path.join(await path.appDataDir(), MIGRATION_BACKUPS_FOLDER);
}

/** Removes this program's temporary files that have sat in the final path's folder for an hour. */
export async function cleanupOrphanTmp(finalPath: string, now: number = Date.now()): Promise<void> {
  let folder: string;
  let entries: DirEntry[];
  try {
    folder = await path.dirname(finalPath);
    // The shell acts on the real path of what it is given: through a linked folder a removal
    // would reach another folder's files.
    if ((await fs.stat(folder)).isSymlink) {
      log('orphan-tmp-folder-is-link', { path: folder });
      return;
    }
    entries = await fs.readDir(folder);
  } catch {
    return; // a folder that cannot be listed is left alone
  }
  for (const entry of entries) {
    if (entry.isDirectory || entry.isSymlink || !isOwnTemporaryName(entry.name)) continue;
    const full = await path.join(folder, entry.name);
    try {
      const info = await fs.stat(full);
      if (!info.isFile || info.isSymlink || info.mtime === null) {
        log('orphan-tmp-stat-failed', { path: full, error: 'no modification time' });
        continue;
      }
      const ageMs = now - info.mtime.getTime();
      if (ageMs < ORPHAN_TMP_AGE_MS) continue;
      await fs.remove(full);
      log('orphan-tmp-removed', { path: full, ageMs });
    } catch (err) {
      log('orphan-tmp-stat-failed', { path: full, error: errorMessage(err) });
    }
  }
}

export interface ListedBackup {
  name: string;
  path: string;
  /** From the file name, else the modification time, else 0. */
  date: number;
  size: number;
}

/** The ".morvid" files of a folder, newest first; an empty list when the folder is missing. */
export async function listBackupsInDirectory(folder: string): Promise<ListedBackup[]> {
  try {
    if (!(await fs.exists(folder))) return [];
    const out: ListedBackup[] = [];
    for (const entry of await fs.readDir(folder)) {
      if (entry.isDirectory || !entry.name.endsWith(BACKUP_EXTENSION)) continue;
      const full = await path.join(folder, entry.name);
      let size = 0;
      let mtime: number | null = null;
      try {
        const info = await fs.stat(full);
        size = info.size;
        mtime = info.mtime?.getTime() ?? null;
      } catch {
        // size 0, date from the name only
      }
      out.push({ name: entry.name, path: full, date: parseDateFromFilename(entry.name) ?? mtime ?? 0, size });
    }
    return out.sort((a, b) => b.date - a.date);
  } catch (err) {
    console.info('[Morvid] List backups failed (expected in browser)', errorMessage(err));
    return [];
  }
}

/** Keeps the newest `keep` ".morvid" files of the folder; safety snapshots are never touched. */
export async function pruneMigrationBackupFiles(folder: string, keep: number = MIGRATION_BACKUPS_KEPT): Promise<{ deleted: number }> {
  const listed = await listBackupsInDirectory(folder);
  let deleted = 0;
  for (const file of listed.slice(keep)) {
    try {
      await fs.remove(file.path);
      deleted += 1;
    } catch (err) {
      log('prune-remove-failed', { path: file.path, error: errorMessage(err) });
      continue;
    }
    try {
      await removeCatalogEntriesByPath(file.path);
    } catch (err) {
      log('prune-catalog-failed', { path: file.path, error: errorMessage(err) });
    }
  }
  console.info('[Morvid] Migration backup prune completed', { dirPath: folder, deleted, keep });
  return { deleted };
}

/** The native digest of a file (the shell hashes it without handing the bytes to the page). */
export function sha256FileNative(filePath: string): Promise<string> {
  return invoke<string>('sha256_file', { path: filePath });
}

/** The native digest, or the page's own over the whole file when the command fails. */
export async function sha256OfFile(filePath: string): Promise<string> {
  try {
    return await sha256FileNative(filePath);
  } catch (err) {
    log('sha256-stream-unavailable-falling-back', { path: filePath, error: errorMessage(err) });
    return sha256HexOfBytes(await fs.readFile(filePath));
  }
}

/**
 * The file chooser for one ".morvid" backup, or null when none was picked; `title` and `kind` in
 * the user's language (the chooser's window title and its filter's name).
 */
export async function pickBackupFile(title = 'Select Backup File', kind = 'Morvid backup'): Promise<string | null> {
  const picked = await dialog.open({
    title,
    multiple: false,
    directory: false,
    filters: [{ name: kind, extensions: ['morvid'] }],
  });
  if (Array.isArray(picked)) return picked[0] ?? null;
  return picked;
}
