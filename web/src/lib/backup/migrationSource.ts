/**
 * Where a backup reads a collection whose schema migration is still pending: the storage of the
 * version it migrates from (the version before the current one), else the newest other earlier
 * version that still holds live records, else the live collection.
 */

import type { RxCollection } from 'rxdb';
import { isMigrationPending, openPreviousVersionStorage, storedPreviousVersions, type ClinicDatabase, type PreviousVersionStorage } from '../../db';
import { logInfo } from '../log';
import { EXPORT_CHUNK_SIZE, type BackupRecord } from './format';

export interface MigrationSource {
  collection: string;
  sourceVersion: number;
  /** Live records of the source, counted when it was chosen. */
  count: number;
  /** Every live record of the source (read whole, as a pending migration requires). */
  readAll(): Promise<BackupRecord[]>;
}

function log(action: string, fields: Record<string, unknown>): void {
  logInfo({ context: 'backup', action, ...fields });
}

async function liveCountOf(storage: PreviousVersionStorage): Promise<number> {
  try {
    return await storage.countLive();
  } catch {
    return 0;
  }
}

function sourceOf(name: string, storage: PreviousVersionStorage, count: number): MigrationSource {
  return {
    collection: name,
    sourceVersion: storage.version,
    count,
    async readAll() {
      try {
        return await storage.readLive(EXPORT_CHUNK_SIZE, (recordsSoFar) =>
          log('source-storage-page', { collectionName: name, sourceVersion: storage.version, recordsSoFar }),
        );
      } finally {
        await storage.close().catch(() => undefined);
      }
    },
  };
}

/** The source of a collection with a pending migration; null when it has none (read it live). */
export async function resolveMigrationSource(db: ClinicDatabase, name: string): Promise<MigrationSource | null> {
  const collection = (db.collections as unknown as Record<string, RxCollection | undefined>)[name];
  if (!collection || !(await isMigrationPending(collection))) return null;
  const current = collection.schema.version;
  const sourceVersion = Math.max(0, current - 1);
  if (sourceVersion >= current) return null;

  const first = await openPreviousVersionStorage(db, collection, sourceVersion);
  const count = await liveCountOf(first);
  if (count > 0) {
    log('source-storage-read', { collectionName: name, sourceVersion, schemaSource: first.schemaSource, count });
    return sourceOf(name, first, count);
  }
  await first.close().catch(() => undefined);

  for (const version of await storedPreviousVersions(db, collection)) {
    if (version === sourceVersion) continue;
    const storage = await openPreviousVersionStorage(db, collection, version);
    const n = await liveCountOf(storage);
    if (n > 0) {
      log('source-storage-read-fallback', { collectionName: name, sourceVersion: version, schemaSource: storage.schemaSource, count: n });
      return sourceOf(name, storage, n);
    }
    await storage.close().catch(() => undefined);
  }
  return null;
}
