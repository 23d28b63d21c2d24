/**
 * How restored records enter the database: at storage level, in bulk, each record as the new
 * state over whatever version is stored (deleted ones included), with the write context "restore".
 * The write hooks do not run, so restored records keep their hlc and updatedAt and write no audit
 * rows (the restore writes one row for itself). A record of a clocked collection that carries no
 * hlc gets "<updatedAt>:0:restored".
 */

import type { RxCollection } from 'rxdb';
import {
  assertWritesAllowed,
  compareHlc,
  unclockedCollections,
  writeDocumentsAtStorage,
  type StorageWriteError,
} from '../../db';
import type { BackupRecord } from '../backup/format';

export const RESTORE_HLC_SENTINEL_NODE_ID = 'restored';
export const RESTORE_WRITE_CONTEXT = 'restore';

export interface RestoreWriteResult {
  success: BackupRecord[];
  error: StorageWriteError[];
}

export type RestoreWriter = (records: readonly BackupRecord[]) => Promise<RestoreWriteResult>;

export function deriveRestoreHlc(record: BackupRecord): string {
  const updatedAt = typeof record.updatedAt === 'number' ? record.updatedAt : 0;
  return `${updatedAt}:0:${RESTORE_HLC_SENTINEL_NODE_ID}`;
}

/** The greatest hlc among the records, or undefined when none has one. */
export function maxHlc(records: readonly BackupRecord[]): string | undefined {
  let best: string | undefined;
  for (const r of records) {
    if (typeof r.hlc !== 'string' || r.hlc === '') continue;
    if (best === undefined || compareHlc(r.hlc, best) > 0) best = r.hlc;
  }
  return best;
}

export function createRestoreWriter(collection: RxCollection<BackupRecord>): RestoreWriter {
  assertWritesAllowed(collection.name);
  const stamped = !unclockedCollections.has(collection.name);
  return async (records) => {
    assertWritesAllowed(collection.name);
    const documents = records.map((r) => {
      const doc: BackupRecord = { ...r, _deleted: false };
      if (stamped && (typeof r.hlc !== 'string' || r.hlc === '')) doc.hlc = deriveRestoreHlc(r);
      return doc;
    });
    const outcome = await writeDocumentsAtStorage(collection, documents, { context: RESTORE_WRITE_CONTEXT, storedVersion: 'replace' });
    const failed = new Set(outcome.errors.map((e) => e.id));
    const primaryPath = collection.schema.primaryPath as string;
    const success = documents.filter((d) => !failed.has(String(d[primaryPath])));
    for (const d of success) delete d._deleted;
    return { success, error: outcome.errors };
  };
}
