/**
 * Applying a backup to the open clinic database, in one of two modes:
 * - full: the records of every collection the backup holds records for are replaced by the
 *   backup's records;
 * - merge: records missing here are added, records whose backup copy is newer replace the local
 *   one; nothing is removed.
 *
 * A version 2 file on the desktop is applied as a stream, one frame at a time
 * (`parseBackupFileNative`); a version 1 file and every backup already parsed in memory are applied
 * from memory (`restoreFromBackup`). Both run with replication suspended and behind the restore
 * marker, which stays unless the restore finished without a single failed record.
 *
 * Everything that can refuse a restore without writing (the write block of every collection the
 * backup holds, the record counts the header announces, the key on the first frame) is checked
 * before the marker is armed, so a refused restore leaves the device exactly as it was. A cancelled
 * restore reports itself cancelled, never complete. A full
 * restore never empties a collection first, streamed or in memory: restored records overwrite
 * their stored versions, and only after every record was read, verified and written without a
 * failure, and each collection's records matched the count the backup announces, does the residue
 * pass remove what the backup did not hold. The visits and appointments of a patient it removed
 * go with the patient, so no record is left pointing at one that is gone.
 */

import type { RxCollection } from 'rxdb';
import { assertWritesAllowed, writeAuditEntry, type ClinicDatabase } from '../../db';
import { decryptBackup } from '../backup/codec';
import { BackupError } from '../backup/errors';
import { BACKUP_COLLECTIONS, CLINIC_ID_ENTRY, type BackupHeader, type BackupMetadata, type BackupRecord, type ParsedBackup } from '../backup/format';
import { openBackupFile, type StreamedFrame } from '../backup/reader';
import { adoptJoinedClinicId } from '../identity/clinicId';
import { mergeBootstrapRecord, readBootstrapRecord } from '../keys/bootstrapStore';
import { isBlankPassword } from '../keys/keyMaterial';
import { sessionDbPassword } from '../keys/resolve';
import { computeDedupKeyHash, deriveDedupHmacKey } from '../dedup';
import { errorMessage, logInfo } from '../log';
import { withLanSyncSuspended } from '../sync';
import { resetSupersession } from '../sync/conflicts/supersession';
import {
  fullRestoreChunked,
  removeDependentsOfPatients,
  MERGE_CHUNK_SIZE,
  mergeRestoreChunked,
  RESTORE_WRITE_CHUNK_SIZE,
  removeRestoreResidue,
  type AnyCollection,
  type ChunkOptions,
} from './chunks';
import { armRestoreMarker, clearRestoreMarker, endRestoreAttempt, type RestoreMode } from './marker';
import { backupSchemaVersions, migrateRecordsForRestore } from '../migration/restoreMigration';

export interface RestoreResult {
  restored: number;
  updated: number;
  skipped: number;
  failed: number;
  aborted?: boolean;
}

export interface RestoreProgress {
  collection: string;
  current: number;
  total: number;
}

export type RestoreProgressCallback = (progress: RestoreProgress) => void;

export const THROUGHPUT_SAMPLE_ROWS = 10_000;

/** The bootstrap record says a clinic is set up (a failed read counts as set up). */
async function clinicIsSetUp(): Promise<boolean> {
  try {
    return (await readBootstrapRecord())?.isSetUp === true;
  } catch {
    return true;
  }
}

export async function resolveRestoreMode(requested?: RestoreMode): Promise<{ mode: RestoreMode; clinicExists: boolean; needsDestructiveConfirmation: boolean }> {
  const clinicExists = await clinicIsSetUp();
  const mode = requested ?? (clinicExists ? 'merge' : 'full');
  return { mode, clinicExists, needsDestructiveConfirmation: clinicExists && mode === 'full' };
}

function collectionOf(db: ClinicDatabase, name: string): AnyCollection | undefined {
  return (db.collections as unknown as Record<string, RxCollection<BackupRecord> | undefined>)[name];
}

function stageLogger(mode: RestoreMode) {
  const started = performance.now();
  return (action: string, fields: Record<string, unknown> = {}) =>
    logInfo({ context: 'restore', action, mode, elapsedMs: Math.round(performance.now() - started), ...fields });
}

function emptyResult(): RestoreResult {
  return { restored: 0, updated: 0, skipped: 0, failed: 0 };
}

function logOutcome(text: string, mode: RestoreMode, result: RestoreResult): void {
  if (result.aborted) console.info('[Morvid] Restore cancelled', { mode, ...result });
  else console.info(text, { mode, ...result });
}

/** Refuses before anything changes when a collection the restore would write is write-blocked. */
function assertAllWritable(db: ClinicDatabase, names: Iterable<string>): void {
  for (const name of names) if (collectionOf(db, name)) assertWritesAllowed(name);
}

async function rebuildIdentity(
  metadata: { bootstrapMeta?: BackupMetadata['bootstrapMeta'] },
  clinicId: string | null,
  texts: { rebuilt: string; failed: string; recovered: string },
): Promise<void> {
  if (await clinicIsSetUp()) return;
  const meta = metadata.bootstrapMeta;
  if (meta) {
    try {
      await mergeBootstrapRecord({ isSetUp: true, salt: meta.salt, kdVersion: meta.kdVersion });
      console.info(texts.rebuilt, { kdVersion: meta.kdVersion });
    } catch (err) {
      console.info(texts.failed, errorMessage(err));
    }
  }
  if (clinicId) {
    try {
      await adoptJoinedClinicId(clinicId);
      logInfo({ context: 'restore', action: texts.recovered, clinicId });
    } catch (err) {
      logInfo({ context: 'restore', action: 'clinicId-recovery-failed', error: errorMessage(err) });
    }
  }
}

function clinicIdOf(records: readonly BackupRecord[] | undefined): string | null {
  const value = records?.[0]?.clinicId;
  return typeof value === 'string' && value !== '' ? value : null;
}

/**
 * Restored patients of an older backup carry no blind-index hash yet: it is filled at once (as
 * the back-fill after an unlock would), so the duplicate check finds them without a restart.
 */
/**
 * The duplicate check's blind index for restored patients that lack it (a backup older than the
 * index, or than the migration step that adds the field): computed with this session's key as
 * the records are written, so the duplicate check finds them at once. Without a session key the
 * records keep "" and the start-up back-fill computes it later. The hash is derived from the
 * record's own fields: its updatedAt and clock stay.
 */
type BlindIndexKey = CryptoKey | null;

async function blindIndexKey(): Promise<BlindIndexKey> {
  const password = sessionDbPassword.getValue();
  if (isBlankPassword(password)) return null;
  try {
    return await deriveDedupHmacKey(password as string);
  } catch (err) {
    logInfo({ context: 'restore', action: 'blind-index-key-failed', error: errorMessage(err) });
    return null;
  }
}

async function withBlindIndex(name: string, records: BackupRecord[], key: BlindIndexKey): Promise<BackupRecord[]> {
  if (name !== 'patients' || !key) return records;
  return Promise.all(
    records.map(async (r) => {
      if (r._deleted === true || (typeof r.dedupKeyHash === 'string' && r.dedupKeyHash !== '')) return r;
      const hash = await computeDedupKeyHash(key, {
        phone: r.phone as string | undefined,
        fullName: r.fullName as string | undefined,
        fatherName: r.fatherName as string | undefined,
        yearOfBirth: r.yearOfBirth,
      });
      return { ...r, dedupKeyHash: hash };
    }),
  );
}

function auditRestore(db: ClinicDatabase, userId: string, clinicId: string, mode: RestoreMode, createdAt: number): Promise<void> {
  return writeAuditEntry(db, userId, clinicId, 'create', 'staff', 'restore', null, `backup_restore_${mode}`, null, new Date(createdAt).toISOString());
}

/** Writes one batch of records in the restore's mode and adds its counts to the result. */
async function applyRecords(collection: AnyCollection, records: readonly BackupRecord[], mode: RestoreMode, result: RestoreResult, options: ChunkOptions): Promise<void> {
  if (mode === 'full') {
    const r = await fullRestoreChunked(collection, records, options);
    result.restored += r.inserted;
    result.failed += r.failed;
    return;
  }
  const r = await mergeRestoreChunked(collection, records, options);
  result.restored += r.inserted;
  result.updated += r.updated;
  result.skipped += r.skipped;
  result.failed += r.failed;
}

// ---- in memory ----

export async function restoreFromBackup(
  db: ClinicDatabase,
  backup: ParsedBackup,
  mode: RestoreMode,
  userId: string,
  clinicId: string,
  onProgress?: RestoreProgressCallback,
  signal?: AbortSignal,
): Promise<RestoreResult> {
  const stage = stageLogger(mode);
  const toRestore = BACKUP_COLLECTIONS.filter((name) => (backup.data[name]?.length ?? 0) > 0);
  assertAllWritable(db, toRestore);
  const mismatched = toRestore.filter((name) => {
    const announced = backup.metadata.collections?.[name];
    return typeof announced === 'number' && announced !== backup.data[name].length;
  });
  if (mode === 'full' && mismatched.length > 0) throw new Error(BackupError.frameMismatch);
  const R = Date.now();
  resetSupersession(mode, backup.metadata.createdAt);
  stage('restore-stage-supersession-reset');
  armRestoreMarker(mode);
  stage('restore-stage-marker-armed');

  const result = emptyResult();
  const residue = new Set<string>();
  const hashKey = await blindIndexKey();
  stage('restore-stage-suspend-wrapper-entered');
  try {
    await withLanSyncSuspended(async () => {
      stage('restore-stage-suspend-wrapper-callback-started');
      let first = true;
      for (const [index, name] of toRestore.entries()) {
        if (signal?.aborted) break;
        const collection = collectionOf(db, name);
        if (!collection) continue;
        const records = await withBlindIndex(name, migrateRecordsForRestore(name, backup.data[name], backupSchemaVersions(backup.metadata)), hashKey);
        onProgress?.({ collection: name, current: index, total: toRestore.length });
        const inner = {
          signal,
          onProgress: ({ done }: { done: number }) =>
            onProgress?.({ collection: name, current: Math.round(index + done / records.length), total: toRestore.length }),
        };
        if (mode === 'full') {
          if (first) stage('restore-stage-first-clear-collection', { collection: name });
          residue.add(name);
        }
        await applyRecords(collection, records, mode, result, inner);
        if (first) stage('restore-stage-first-chunk-write-returned', { collection: name });
        first = false;
      }
      if (signal?.aborted) result.aborted = true;
      if (!result.aborted && mode === 'full') {
        const counts = new Map(toRestore.map((name) => [name, backup.data[name].length]));
        await removeResidue(db, residue, counts, counts, R, result, stage);
      }
      settleMarker(result);
    });
  } catch (err) {
    endRestoreAttempt();
    throw err;
  }
  if (result.failed > 0) {
    console.error('[Morvid]', { context: 'restore', action: 'partial-failure', restored: result.restored, updated: result.updated, skipped: result.skipped, failed: result.failed });
  }
  onProgress?.({ collection: 'done', current: toRestore.length, total: toRestore.length });
  await rebuildIdentity(backup.metadata, clinicIdOf(backup.data[CLINIC_ID_ENTRY]), {
    rebuilt: '[Morvid] Bootstrap rebuilt from backup metadata',
    failed: '[Morvid] Failed to rebuild bootstrap from backup',
    recovered: 'clinicId-recovered',
  });
  await auditRestore(db, userId, clinicId, mode, backup.metadata.createdAt);
  logOutcome('[Morvid] Restore completed', mode, result);
  return result;
}

/** The marker after the writes: cleared when every record was written and nothing was cancelled, kept otherwise. */
function settleMarker(result: RestoreResult): void {
  if (result.failed === 0 && !result.aborted) clearRestoreMarker();
  else endRestoreAttempt();
}

// ---- streamed from a file ----

function headerRecordCounts(header: BackupHeader): Map<string, number> {
  return new Map(header.framesPerCollection.map((e) => [e.collection, e.recordCount]));
}

/**
 * The records of consecutive frames of one collection, gathered into writes of `size` (a storage
 * call each) instead of one write per frame; what is left is written with the collection's last frame.
 */
class RecordBatch {
  private records: BackupRecord[] = [];

  constructor(private readonly size: number) {}

  /** The records to write now (`size` of them, or all that are left at the end), or null. */
  add(records: readonly BackupRecord[], lastOfCollection: boolean): BackupRecord[] | null {
    if (this.records.length === 0 && (lastOfCollection || records.length >= this.size)) return [...records];
    for (const r of records) this.records.push(r);
    if (lastOfCollection) {
      const out = this.records;
      this.records = [];
      return out;
    }
    return this.records.length < this.size ? null : this.records.splice(0, this.size);
  }
}

export async function parseBackupFileNative(
  filePath: string,
  passphrase: string,
  db: ClinicDatabase,
  mode: RestoreMode,
  userId: string,
  clinicId: string,
  onProgress?: RestoreProgressCallback,
  signal?: AbortSignal,
): Promise<RestoreResult> {
  const opened = await openBackupFile(filePath);
  if (opened.version === 1) {
    return restoreFromBackup(db, await decryptBackup(opened.bytes, passphrase), mode, userId, clinicId, onProgress, signal);
  }
  const { header, stream } = opened;
  const R = Date.now();
  const stage = stageLogger(mode);
  const result = emptyResult();
  const residue = new Set<string>();
  const rowsRead = new Map<string, number>();
  let backupClinicId: string | null = null;
  let armed = false;
  let upcoming: Promise<IteratorResult<StreamedFrame>> | null = null;
  try {
    const withFrames = header.framesPerCollection.filter((e) => e.frameCount > 0).map((e) => e.collection);
    assertAllWritable(db, withFrames);
    const key = await stream.deriveKey(passphrase);
    const hashKey = await blindIndexKey();
    const frames = stream.frames(key);
    // The first frame proves the key before anything changes.
    let next = await frames.next();
    const versions = backupSchemaVersions(header);
    resetSupersession(mode, header.createdAt);
    stage('restore-stage-supersession-reset');
    armRestoreMarker(mode);
    armed = true;
    stage('restore-stage-marker-armed');
    stage('restore-stage-suspend-wrapper-entered');
    await withLanSyncSuspended(async () => {
      stage('restore-stage-suspend-wrapper-callback-started');
      let framesDone = 0;
      let firstApplied = true;
      const collectionStarted = new Map<string, number>();
      const batch = new RecordBatch(mode === 'full' ? RESTORE_WRITE_CHUNK_SIZE : MERGE_CHUNK_SIZE);
      for (; !next.done; next = await upcoming!) {
        if (signal?.aborted) break;
        const frame: StreamedFrame = next.value;
        // The next frame is read and decrypted while this one is written.
        upcoming = frames.next();
        upcoming.catch(() => undefined);
        const name = frame.entry.collection;
        const records = name === CLINIC_ID_ENTRY ? frame.payload.records : await withBlindIndex(name, migrateRecordsForRestore(name, frame.payload.records, versions), hashKey);
        rowsRead.set(name, (rowsRead.get(name) ?? 0) + records.length);
        if (name === CLINIC_ID_ENTRY) backupClinicId = clinicIdOf(records) ?? backupClinicId;
        const collection = collectionOf(db, name);
        if (collection) {
          if (frame.frameIndex === 0) {
            if (mode === 'full') {
              assertWritesAllowed(name);
              if (residue.size === 0) stage('restore-stage-first-clear-collection', { collection: name });
              residue.add(name);
            }
            collectionStarted.set(name, performance.now());
          }
          const full = batch.add(records, frame.lastOfEntry);
          if (full) {
            await applyRecords(collection, full, mode, result, { signal });
            if (firstApplied) stage('restore-stage-first-chunk-write-returned', { collection: name });
            firstApplied = false;
          }
          const rowsDone = rowsRead.get(name)!;
          const before = rowsDone - records.length;
          if (Math.floor(rowsDone / THROUGHPUT_SAMPLE_ROWS) > Math.floor(before / THROUGHPUT_SAMPLE_ROWS) || frame.lastOfEntry) {
            const ms = Math.max(1, performance.now() - collectionStarted.get(name)!);
            stage('restore-stage-throughput-sample', { collection: name, rowsDone, rowsPerSec: Math.round((rowsDone / ms) * 1000) });
          }
        }
        framesDone += 1;
        onProgress?.({ collection: name, current: framesDone, total: header.frameCount });
      }
      if (signal?.aborted) result.aborted = true;
      if (!result.aborted) await removeResidue(db, residue, headerRecordCounts(header), rowsRead, R, result, stage);
      if (result.failed > 0) {
        console.error('[Morvid]', { context: 'backup', action: 'v2-native-restore-partial-failure', restored: result.restored, updated: result.updated, skipped: result.skipped, failed: result.failed });
      }
      settleMarker(result);
    });
  } catch (err) {
    if (armed) endRestoreAttempt();
    throw err;
  } finally {
    // A frame still being read must not meet a closed file.
    await (upcoming as Promise<unknown> | null)?.catch(() => undefined);
    await stream.close().catch(() => undefined);
  }
  await rebuildIdentity(header, backupClinicId, {
    rebuilt: '[Morvid] Bootstrap rebuilt from v2 backup header',
    failed: '[Morvid] Failed to rebuild bootstrap from v2 backup',
    recovered: 'clinicId-recovered-v2-native',
  });
  await auditRestore(db, userId, clinicId, mode, header.createdAt);
  logInfo({ context: 'backup', action: result.aborted ? 'v2-native-restore-cancelled' : 'v2-native-restore', mode, ...result, aborted: result.aborted === true });
  return result;
}

/**
 * The residue pass of a full restore. It removes local records, so it runs only when every record
 * was written and each collection's records matched the backup's announced count; otherwise the
 * local copies stay (the marker stays too, and the staff are told to restore again). The visits
 * and appointments of the patients it removed are removed with them.
 */
async function removeResidue(
  db: ClinicDatabase,
  residue: Set<string>,
  announced: Map<string, number>,
  rowsRead: Map<string, number>,
  startedAt: number,
  result: RestoreResult,
  stage: (action: string, fields?: Record<string, unknown>) => void,
): Promise<void> {
  if (residue.size === 0) return;
  const mismatched = [...residue].filter((name) => announced.get(name) !== rowsRead.get(name));
  if (result.failed > 0 || mismatched.length > 0) {
    stage('restore-stage-residue-pass-skipped', { failed: result.failed, mismatched });
    if (mismatched.length > 0) result.failed += mismatched.reduce((n, name) => n + Math.abs((announced.get(name) ?? 0) - (rowsRead.get(name) ?? 0)), 0);
    return;
  }
  let removedPatients: string[] = [];
  for (const name of residue) {
    stage('restore-stage-residue-pass-started', { collection: name });
    const removed = await removeRestoreResidue(collectionOf(db, name)!, startedAt);
    if (name === 'patients') removedPatients = removed;
    stage('restore-stage-residue-pass-done', { collection: name, residueRemoved: removed.length });
  }
  if (removedPatients.length > 0) {
    const dependents = await removeDependentsOfPatients(db, removedPatients);
    stage('restore-stage-dependents-removed', { patients: removedPatients.length, ...dependents });
  }
}
