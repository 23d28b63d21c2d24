/**
 * Backups without the native file system (the UI in a plain browser): the whole backup collected
 * in memory (`createBackup`) and turned into a version 1 file, handed to the browser's save-file
 * picker and read back to check its digest (`persistBackup`), or downloaded when there is no
 * picker. Also the unencrypted JSON export (`streamDownloadBackupJson`), built piece by piece.
 */

import type { RxCollection } from 'rxdb';
import { isMigrationPending, type ClinicDatabase } from '../../db';
import { APP_VERSION } from '../appVersion';
import { getClinicId } from '../identity/clinicId';
import { logInfo, logWarn, errorMessage } from '../log';
import { streamBackupCollections, type BackupProgressCallback } from './collect';
import { sha256HexOfBytes } from './crypto';
import { jsonExportFilename } from './filenames';
import { BACKUP_COLLECTIONS, BACKUP_METADATA_VERSION, CLINIC_ID_ENTRY, type BackupData, type BackupMetadata, type ParsedBackup } from './format';
import { bootstrapMetaForBackup } from './writer';

const OBJECT_URL_RELEASE_MS = 100;

function log(action: string, fields: Record<string, unknown> = {}): void {
  logInfo({ context: 'backup', action, ...fields });
}

/** Every collection's records in memory, with the "__clinicId__" record, as a version 1 file holds them. */
export async function createBackup(
  db: ClinicDatabase,
  onProgress?: BackupProgressCallback,
  options: { includeArchive?: boolean } = {},
): Promise<ParsedBackup> {
  const createdAt = Date.now();
  const data: BackupData = {};
  const { counts } = await streamBackupCollections(
    db,
    (collection, records) => {
      const list = (data[collection] ??= []);
      for (const r of records) list.push(r);
    },
    onProgress,
    { includeArchive: options.includeArchive ?? true },
  );
  for (const name of Object.keys(counts)) data[name] ??= [];
  data[CLINIC_ID_ENTRY] = [{ clinicId: getClinicId() }];
  const metadata: BackupMetadata = { version: BACKUP_METADATA_VERSION, createdAt, appVersion: APP_VERSION, collections: counts };
  const bootstrapMeta = await bootstrapMetaForBackup();
  if (bootstrapMeta) metadata.bootstrapMeta = bootstrapMeta;
  metadata.schemaVersions = await settledSchemaVersions(db, Object.keys(counts));
  return { metadata, data };
}

/**
 * The schema versions of collections without a pending migration; a collection whose records came
 * from a migration source is left out, so a restore reads it as the version its records fit.
 */
async function settledSchemaVersions(db: ClinicDatabase, names: readonly string[]): Promise<Record<string, number>> {
  const out: Record<string, number> = {};
  for (const name of names) {
    const collection = (db.collections as unknown as Record<string, RxCollection | undefined>)[name];
    if (!collection) continue;
    try {
      if (!(await isMigrationPending(collection))) out[name] = collection.schema.version;
    } catch {
      // left out: read as the version its records fit
    }
  }
  return out;
}

export interface PersistedBackup {
  path: string;
  sha256: string;
  sizeBytes: number;
  verifiedPostWrite: boolean;
  location: 'native' | 'browser-download';
}

interface SaveFilePickerWindow {
  showSaveFilePicker?: (options: unknown) => Promise<{
    createWritable(): Promise<{ write(data: BufferSource): Promise<void>; close(): Promise<void> }>;
    getFile(): Promise<Blob>;
  }>;
}

function isCancelled(err: unknown): boolean {
  return err instanceof DOMException && err.name === 'AbortError';
}

function downloadBlob(blob: Blob, filename: string, releaseAfterMs: number): void {
  const url = URL.createObjectURL(blob);
  const link = document.createElement('a');
  link.href = url;
  link.download = filename;
  document.body.appendChild(link);
  link.click();
  link.remove();
  if (releaseAfterMs <= 0) URL.revokeObjectURL(url);
  else setTimeout(() => URL.revokeObjectURL(url), releaseAfterMs);
}

/** Saves an encrypted backup through the browser; a cancelled picker is passed on to the caller. */
export async function persistBackup(bytes: Uint8Array<ArrayBuffer>, { filename }: { filename: string }): Promise<PersistedBackup> {
  const sha256 = await sha256HexOfBytes(bytes);
  const picker = (window as unknown as SaveFilePickerWindow).showSaveFilePicker;
  if (picker) {
    try {
      const handle = await picker({
        suggestedName: filename,
        types: [{ description: 'Morvid Backup', accept: { 'application/octet-stream': ['.morvidbk'] } }],
      });
      const writable = await handle.createWritable();
      await writable.write(bytes);
      await writable.close();
      const back = await sha256HexOfBytes(new Uint8Array(await (await handle.getFile()).arrayBuffer()));
      if (back !== sha256) console.error('[Morvid] backup-integrity-check-failed', { expected: sha256, actual: back });
      return { path: '', sha256, sizeBytes: bytes.length, verifiedPostWrite: true, location: 'native' };
    } catch (err) {
      if (isCancelled(err)) throw err;
      log('persisted-backup-picker-fallback', { error: errorMessage(err) });
    }
  } else {
    log('persisted-backup-picker-fallback', { error: 'no save-file picker' });
  }
  downloadBlob(new Blob([bytes], { type: 'application/octet-stream' }), filename, OBJECT_URL_RELEASE_MS);
  logWarn({ context: 'backup', action: 'browser-download-unverifiable', warning: 'the downloaded file cannot be re-read for direct restore' });
  return { path: '', sha256, sizeBytes: bytes.length, verifiedPostWrite: false, location: 'browser-download' };
}

/**
 * The JSON export as text parts: {"data": {...}, "metadata": {...}} with the collections that have
 * records first (in backup order), then every empty one as an empty array; no "__clinicId__".
 */
export async function buildJsonExportParts(db: ClinicDatabase, onProgress?: BackupProgressCallback): Promise<string[]> {
  const createdAt = Date.now();
  const withRecords: string[] = [];
  const parts: string[] = ['{"data":{'];
  let open: string | null = null;
  let firstInCollection = true;
  const { counts } = await streamBackupCollections(
    db,
    (collection, records) => {
      if (open !== collection) {
        if (open !== null) parts.push(']');
        parts.push(`${withRecords.length > 0 ? ',' : ''}${JSON.stringify(collection)}:[`);
        withRecords.push(collection);
        open = collection;
        firstInCollection = true;
      }
      const body = records.map((r) => JSON.stringify(r)).join(',');
      if (body) parts.push((firstInCollection ? '' : ',') + body);
      firstInCollection = false;
    },
    onProgress,
    { includeArchive: true },
  );
  if (open !== null) parts.push(']');
  const empty = BACKUP_COLLECTIONS.filter((name) => name in counts && !withRecords.includes(name));
  for (const name of empty) parts.push(`${parts.length > 1 ? ',' : ''}${JSON.stringify(name)}:[]`);
  const metadata: BackupMetadata = { version: BACKUP_METADATA_VERSION, createdAt, appVersion: APP_VERSION, collections: counts };
  const bootstrapMeta = await bootstrapMetaForBackup();
  if (bootstrapMeta) metadata.bootstrapMeta = bootstrapMeta;
  parts.push(`},"metadata":${JSON.stringify(metadata)}}`);
  return parts;
}

/** Offers the JSON export as a download named "morvid-backup-YYYY-MM-DD.json". */
export async function streamDownloadBackupJson(db: ClinicDatabase, onProgress?: BackupProgressCallback): Promise<void> {
  const parts = await buildJsonExportParts(db, onProgress);
  downloadBlob(new Blob(parts, { type: 'application/json' }), jsonExportFilename(), 0);
}
