/**
 * The backup the migration dialog writes before a schema migration: encrypted with the clinic
 * password typed at unlock, without the audit archive, into "migration-backups" (the last five
 * kept), and catalogued with its digest and the schema versions around it so that the restore
 * dialog can offer it. Outside the desktop shell it becomes a version 1 file saved by the browser.
 */

import type { ClinicDatabase } from '../../db';
import { APP_VERSION } from '../appVersion';
import { isDesktopShell, path } from '../desktop';
import { errorMessage, logInfo } from '../log';
import { createBackup, persistBackup } from './browserBackup';
import { addCatalogEntry, type BackupCatalogEntry } from './catalog';
import { encryptBackup } from './codec';
import { BackupError } from './errors';
import { generateBackupFilename } from './filenames';
import { migrationBackupsDir, pruneMigrationBackupFiles } from './folders';
import { writeV2BackupNative, type WriteBackupProgress } from './writer';

export interface PreMigrationVersions {
  fromSchemaVersion: number;
  toSchemaVersion: number;
}

export async function writePreMigrationBackup(
  db: ClinicDatabase,
  passphrase: string,
  versions: PreMigrationVersions,
  onProgress?: (progress: WriteBackupProgress) => void,
): Promise<BackupCatalogEntry> {
  const migrationContext = { ...versions, appVersionAtBackup: APP_VERSION };
  const filename = generateBackupFilename();
  if (!isDesktopShell()) {
    const bytes = await encryptBackup(await createBackup(db, undefined, { includeArchive: false }), passphrase);
    const saved = await persistBackup(bytes, { filename });
    return addCatalogEntry({
      path: saved.path,
      sha256: saved.sha256,
      sizeBytes: saved.sizeBytes,
      createdAt: Date.now(),
      location: saved.location,
      migrationContext,
    });
  }
  const folder = await migrationBackupsDir();
  const written = await writeV2BackupNative(db, await path.join(folder, filename), passphrase, onProgress, {
    includeArchive: false,
    computeSha: true,
  });
  if (!written.sha256) throw new Error(BackupError.preMigrationBackupShaMissing);
  try {
    await pruneMigrationBackupFiles(folder);
  } catch (err) {
    logInfo({ context: 'backup', action: 'prune-failed', error: errorMessage(err) });
  }
  return addCatalogEntry({
    path: written.path,
    sha256: written.sha256,
    sizeBytes: written.sizeBytes,
    createdAt: Date.now(),
    location: 'native',
    migrationContext,
  });
}
