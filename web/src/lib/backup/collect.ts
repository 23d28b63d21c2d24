/**
 * Reading the clinic database for a backup, collection by collection in `BACKUP_COLLECTIONS`
 * order, 1000 records at a time (one frame each), so that the records never sit in memory all at
 * once. A backed-up record is a live document with its own fields and plain values (field
 * encryption does not apply inside a backup) and without the storage's bookkeeping fields.
 *
 * A collection whose schema migration is still pending holds its records in the storage of its
 * previous version; that source is read whole and cut into frames (migrationSource.ts).
 */

import type { RxCollection } from 'rxdb';
import { countLive, plainRecordOf, walkStorageByLastWrite, type ClinicDatabase } from '../../db';
import { errorMessage, logInfo, logWarn } from '../log';
import { resolveMigrationSource, type MigrationSource } from './migrationSource';
import { backupCollectionsOf, EXPORT_CHUNK_SIZE, type BackupCollectionName, type BackupRecord, type FrameLayoutEntry } from './format';

export interface BackupProgress {
  collection: string;
  current: number;
  total: number;
}

export type BackupProgressCallback = (progress: BackupProgress) => void;

/** One frame's worth of records; the next batch is read once the promise settles. */
export type BackupBatchCallback = (collection: string, records: BackupRecord[], isLast: boolean, frameIndex: number) => Promise<void> | void;

export interface StreamBackupOptions {
  includeArchive?: boolean;
  /** Stop each collection after this many records (the counts the header announced). */
  snapshotCaps?: Partial<Record<string, number>>;
  /** Migration sources already looked up when counting (null: none, read the live collection). */
  preResolvedMigratingSources?: Map<string, MigrationSource | null>;
}

export interface StreamBackupResult {
  counts: Record<string, number>;
  framesPerCollection: FrameLayoutEntry[];
}

type AnyCollection = RxCollection<Record<string, unknown>>;

function log(action: string, fields: Record<string, unknown> = {}): void {
  logInfo({ context: 'backup', action, ...fields });
}

function collectionOf(db: ClinicDatabase, name: string): AnyCollection | undefined {
  return (db.collections as unknown as Record<string, AnyCollection | undefined>)[name];
}

/** The collections of the open database that a backup holds, in order. */
export function presentBackupCollections(db: ClinicDatabase, includeArchive = true): BackupCollectionName[] {
  return backupCollectionsOf((name) => collectionOf(db, name) !== undefined, includeArchive);
}

/** The live documents of a collection, the way the header counts them. */
export async function countBackupRecords(db: ClinicDatabase, name: string): Promise<number> {
  const collection = collectionOf(db, name);
  return collection ? countLive(collection).exec() : 0;
}

async function sourceFor(db: ClinicDatabase, name: string, options: StreamBackupOptions): Promise<MigrationSource | null> {
  const known = options.preResolvedMigratingSources;
  if (known?.has(name)) return known.get(name) ?? null;
  return resolveMigrationSource(db, name);
}

export async function streamBackupCollections(
  db: ClinicDatabase,
  onBatch: BackupBatchCallback,
  onProgress?: BackupProgressCallback,
  options: StreamBackupOptions = {},
): Promise<StreamBackupResult> {
  const counts: Record<string, number> = {};
  const framesPerCollection: FrameLayoutEntry[] = [];
  for (const name of presentBackupCollections(db, options.includeArchive ?? true)) {
    const collection = collectionOf(db, name)!;
    const cap = options.snapshotCaps?.[name];
    const started = performance.now();
    let frames = 0;
    let records = 0;

    const source = await sourceFor(db, name, options);
    let whole: BackupRecord[] | null = null;
    if (source) {
      try {
        whole = await source.readAll();
      } catch (err) {
        logWarn({
          context: 'backup',
          action: 'source-storage-read-failed',
          collection: name,
          migrationPending: true,
          error: errorMessage(err),
          warning: 'falling back to live (possibly empty) target — audit history may be under-serialized',
        });
      }
    }

    if (whole) {
      const limit = cap === undefined ? whole.length : Math.min(cap, whole.length);
      for (let at = 0; at < limit; at += EXPORT_CHUNK_SIZE) {
        const slice = whole.slice(at, Math.min(at + EXPORT_CHUNK_SIZE, limit));
        await onBatch(name, slice, at + EXPORT_CHUNK_SIZE >= limit, frames);
        frames += 1;
        records += slice.length;
        onProgress?.({ collection: name, current: records, total: limit });
      }
    } else {
      const total = cap ?? (await countLive(collection).exec());
      let pending: BackupRecord[] = [];
      const pass = async (isLast: boolean) => {
        const batch = pending;
        pending = [];
        await onBatch(name, batch, isLast, frames);
        frames += 1;
        records += batch.length;
        log('walk-batch', {
          collection: name,
          rowsThisBatch: batch.length,
          cumulativeRows: records,
          cumulativeMs: Math.round(performance.now() - started),
        });
        onProgress?.({ collection: name, current: Math.min(records, total), total });
      };
      await walkStorageByLastWrite(collection, EXPORT_CHUNK_SIZE, async (documents) => {
        for (const doc of documents) {
          if (doc._deleted) continue;
          if (cap !== undefined && records + pending.length >= cap) break;
          pending.push(plainRecordOf(doc));
          if (pending.length === EXPORT_CHUNK_SIZE) {
            await pass(cap !== undefined && records + EXPORT_CHUNK_SIZE >= cap);
          }
        }
        return cap === undefined || records + pending.length < cap;
      });
      if (pending.length > 0) await pass(true);
    }
    counts[name] = records;
    framesPerCollection.push({ collection: name, frameCount: frames, recordCount: records });
  }
  return { counts, framesPerCollection };
}
