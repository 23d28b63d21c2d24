/**
 * The safety snapshot every restore on the desktop writes before it applies anything: the current
 * data as a version 2 backup "safety-<ms>.morvidbk" in the application data folder's
 * "migration-backups", catalogued with its digest, so the restore itself can be undone (also one
 * that was cut off by a crash: the snapshot was complete before the first record was written).
 *
 * It is encrypted with this session's database password, whose derivation the snapshot's header
 * carries: it opens here with the session, and on any computer with the clinic password. The
 * newest three snapshots are kept; older ones (each a full copy of the database) are removed after
 * a restore that succeeded.
 */

import type { ClinicDatabase } from '../../db';
import { addCatalogEntry, removeCatalogEntriesByPath, type BackupCatalogEntry, type MigrationContext } from '../backup/catalog';
import { BackupError } from '../backup/errors';
import { SAFETY_SNAPSHOT_EXTENSION, safetySnapshotFilename } from '../backup/filenames';
import { migrationBackupsDir } from '../backup/folders';
import { writeV2BackupNative } from '../backup/writer';
import { APP_VERSION } from '../appVersion';
import { fs, path } from '../desktop';
import { errorMessage, logInfo } from '../log';

export const SAFETY_SNAPSHOTS_KEPT = 3;

const SNAPSHOT_NAME = /^safety-(\d+)\.morvidbk$/;

function log(action: string, fields: Record<string, unknown> = {}): void {
  logInfo({ context: 'restore', action, ...fields });
}

function currentContext(db: ClinicDatabase): MigrationContext {
  const version = db.patients?.schema.version ?? 0;
  return { fromSchemaVersion: version, toSchemaVersion: version, appVersionAtBackup: APP_VERSION };
}

/** Writes and catalogues the snapshot; fails with "backup.safetySnapshotShaMissing" without a digest. */
export async function writeSafetySnapshot(
  db: ClinicDatabase,
  passphrase: string,
  onPercent?: (percent: number) => void,
  migrationContext?: MigrationContext,
): Promise<BackupCatalogEntry> {
  const target = await path.join(await migrationBackupsDir(), safetySnapshotFilename(Date.now()));
  const written = await writeV2BackupNative(
    db,
    target,
    passphrase,
    (p) => onPercent?.(Math.round((p.framesWritten / Math.max(1, p.frameCount)) * 100)),
    { computeSha: true },
  );
  if (!written.sha256) throw new Error(BackupError.safetySnapshotShaMissing);
  const entry = await addCatalogEntry({
    path: written.path,
    createdAt: Date.now(),
    sha256: written.sha256,
    sizeBytes: written.sizeBytes,
    location: 'native',
    migrationContext: migrationContext ?? currentContext(db),
  });
  log('safety-snapshot-written', { path: written.path, sizeBytes: written.sizeBytes });
  return entry;
}

/** Keeps the newest `keep` safety snapshots of the folder (by the time in their names) and their entries. */
export async function pruneSafetySnapshots(keep: number = SAFETY_SNAPSHOTS_KEPT): Promise<{ deleted: number }> {
  let deleted = 0;
  try {
    const folder = await migrationBackupsDir();
    const snapshots: { name: string; ms: number }[] = [];
    for (const entry of await fs.readDir(folder)) {
      const m = SNAPSHOT_NAME.exec(entry.name);
      if (entry.isDirectory || entry.isSymlink || !m || !entry.name.endsWith(SAFETY_SNAPSHOT_EXTENSION)) continue;
      snapshots.push({ name: entry.name, ms: Number(m[1]) });
    }
    snapshots.sort((a, b) => b.ms - a.ms);
    for (const old of snapshots.slice(keep)) {
      const full = await path.join(folder, old.name);
      try {
        await fs.remove(full);
        deleted += 1;
        await removeCatalogEntriesByPath(full);
      } catch (err) {
        log('safety-snapshot-prune-failed', { path: full, error: errorMessage(err) });
      }
    }
  } catch (err) {
    log('safety-snapshot-prune-failed', { error: errorMessage(err) });
  }
  if (deleted > 0) log('safety-snapshots-pruned', { deleted, keep });
  return { deleted };
}
