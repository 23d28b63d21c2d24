/**
 * The per-collection steps of a restore: writing a full restore's records in chunks of 2500,
 * merging in chunks of 1000 (missing -> written, newer backup copy -> written over the local one,
 * anything else skipped), and the residue pass of a full restore, which removes what the restore
 * did not rewrite, with the visits and appointments of the patients it removed.
 *
 * A merge never removes the live copy first: the backup's copy is written over it in one storage
 * write, so a write that fails leaves the live record as it was.
 *
 * A chunk that fails as a whole is counted as failed and the restore goes on; only the write-block
 * error ends it, since every further write would be refused as well.
 */

import type { RxCollection } from 'rxdb';
import {
  assertWritesAllowed,
  hlcReceive,
  isWriteBlockedError,
  STORAGE_WRITE_CHUNK,
  walkStorageByLastWrite,
  type StoredDocument,
} from '../../db';
import { errorMessage, logInfo } from '../log';
import type { BackupRecord } from '../backup/format';
import { registerRestored } from './registry';
import { createRestoreWriter, maxHlc } from './restoreWriter';

export const RESTORE_WRITE_CHUNK_SIZE = STORAGE_WRITE_CHUNK;
export const MERGE_CHUNK_SIZE = 1000;
export const RESTORE_CHUNK_SIZE = 500;

export type AnyCollection = RxCollection<BackupRecord>;

export interface ChunkProgress {
  done: number;
  total: number;
}

export interface ChunkOptions {
  onProgress?: (p: ChunkProgress) => void;
  signal?: AbortSignal;
}

function keyOf(collection: AnyCollection, record: BackupRecord): string {
  return String(record[collection.schema.primaryPath as string]);
}

function logBulkErrors(errors: { id: string; message: string }[]): void {
  for (const e of errors) console.info('[Morvid] bulkInsert error during restore', { id: e.id, error: e.message });
}

export async function fullRestoreChunked(
  collection: AnyCollection,
  records: readonly BackupRecord[],
  { onProgress, signal }: ChunkOptions = {},
): Promise<{ inserted: number; failed: number }> {
  assertWritesAllowed(collection.name);
  const write = createRestoreWriter(collection);
  let inserted = 0;
  let failed = 0;
  for (let at = 0; at < records.length; at += RESTORE_WRITE_CHUNK_SIZE) {
    if (signal?.aborted) break;
    const chunk = records.slice(at, at + RESTORE_WRITE_CHUNK_SIZE);
    try {
      const result = await write(chunk);
      inserted += result.success.length;
      failed += result.error.length;
      logBulkErrors(result.error);
      hlcReceive(maxHlc(result.success));
    } catch (err) {
      if (isWriteBlockedError(err)) throw err;
      failed += chunk.length;
      console.info('[Morvid] bulkInsert chunk failed during restore', { chunkSize: chunk.length, error: errorMessage(err) });
    }
    onProgress?.({ done: Math.min(at + chunk.length, records.length), total: records.length });
  }
  return { inserted, failed };
}

export async function mergeRestoreChunked(
  collection: AnyCollection,
  records: readonly BackupRecord[],
  { onProgress, signal }: ChunkOptions = {},
): Promise<{ inserted: number; updated: number; skipped: number; failed: number }> {
  assertWritesAllowed(collection.name);
  const write = createRestoreWriter(collection);
  const counts = { inserted: 0, updated: 0, skipped: 0, failed: 0 };
  for (let at = 0; at < records.length; at += MERGE_CHUNK_SIZE) {
    if (signal?.aborted) break;
    const chunk = records.slice(at, at + MERGE_CHUNK_SIZE);
    let live: Map<string, { updatedAt?: unknown }>;
    try {
      live = (await collection.findByIds(chunk.map((r) => keyOf(collection, r))).exec()) as never;
    } catch (err) {
      counts.failed += chunk.length;
      console.error('[Morvid] findByIds batch failed during merge restore', { batchSize: chunk.length, error: errorMessage(err) });
      onProgress?.({ done: Math.min(at + chunk.length, records.length), total: records.length });
      continue;
    }
    const inserts: BackupRecord[] = [];
    const updates: BackupRecord[] = [];
    for (const record of chunk) {
      const local = live.get(keyOf(collection, record));
      if (!local) {
        inserts.push(record);
        continue;
      }
      const localAt = local.updatedAt;
      const backupAt = record.updatedAt;
      if (typeof localAt === 'number' && typeof backupAt === 'number' && localAt < backupAt) updates.push(record);
      else counts.skipped += 1;
    }
    const successes: BackupRecord[] = [];
    for (const [batch, as] of [
      [inserts, 'inserted'],
      [updates, 'updated'],
    ] as const) {
      if (batch.length === 0) continue;
      try {
        const result = await write(batch);
        counts[as] += result.success.length;
        counts.failed += result.error.length;
        logBulkErrors(result.error);
        registerRestored(collection.name, result.success.map((r) => keyOf(collection, r)), as);
        successes.push(...result.success);
      } catch (err) {
        if (isWriteBlockedError(err)) throw err;
        counts.failed += batch.length;
        console.info('[Morvid] bulkInsert chunk failed during restore', { chunkSize: batch.length, error: errorMessage(err) });
      }
    }
    hlcReceive(maxHlc(successes));
    onProgress?.({ done: Math.min(at + chunk.length, records.length), total: records.length });
  }
  return counts;
}

/**
 * Removes the live documents last written before the restore began (time R): whatever the
 * streamed full restore did not rewrite. Walks the storage oldest write first and stops at the
 * first document written at or after R.
 */
export async function removeRestoreResidue(collection: AnyCollection, startedAt: number): Promise<string[]> {
  const primaryPath = collection.schema.primaryPath as string;
  const residue: string[] = [];
  await walkStorageByLastWrite(collection, RESTORE_CHUNK_SIZE, (documents: StoredDocument<BackupRecord>[]) => {
    for (const doc of documents) {
      if (doc._meta.lwt >= startedAt) return false;
      if (!doc._deleted) residue.push(String(doc[primaryPath]));
    }
    return true;
  });
  for (let at = 0; at < residue.length; at += RESTORE_CHUNK_SIZE) {
    await collection.bulkRemove(residue.slice(at, at + RESTORE_CHUNK_SIZE));
  }
  logInfo({ context: 'restore', action: 'residue-removed', collection: collection.name, removed: residue.length });
  return residue;
}

/** The collections whose records belong to a patient (by patientId). */
export const PATIENT_DEPENDENT_COLLECTIONS = ['visits', 'appointments'] as const;

/**
 * Removes the live visits and appointments of patients a full restore removed, so that no record
 * is left pointing at a patient that is gone (the dashboard would count it, the patient file
 * could not be opened).
 */
export async function removeDependentsOfPatients(
  db: { collections: Record<string, unknown> },
  patientIds: readonly string[],
): Promise<Record<string, number>> {
  const removed: Record<string, number> = {};
  for (const name of PATIENT_DEPENDENT_COLLECTIONS) {
    const collection = db.collections[name] as AnyCollection | undefined;
    if (!collection) continue;
    let count = 0;
    for (let at = 0; at < patientIds.length; at += RESTORE_CHUNK_SIZE) {
      const chunk = patientIds.slice(at, at + RESTORE_CHUNK_SIZE);
      const docs = await collection.find({ selector: { patientId: { $in: chunk } } } as never).exec();
      if (docs.length === 0) continue;
      await collection.bulkRemove(docs.map((d) => String((d as unknown as Record<string, unknown>).id)));
      count += docs.length;
    }
    removed[name] = count;
  }
  return removed;
}
