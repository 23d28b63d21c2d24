/**
 * The pre-flight of a schema migration: how many records have to move, and roughly how long that
 * takes on this device. The estimate comes from a dry run: 100 synthetic patients at schema version
 * 0 in a throw-away database, migrated to the current patient schema with the real steps and batch
 * size, timed and scaled to the real count. The dry run never touches the clinic database.
 *
 * The throw-away database lives where the clinic database does (IndexedDB under field encryption):
 * in memory the same 100 patients move ten to twenty times faster than any real migration, since
 * memory has neither the disk nor the cost of a storage transaction per batch. Only the moving of
 * the records (reads, steps, writes) is scaled to the real count; the opening and removing of
 * storages around it is paid once by a real migration too, and is added once.
 */

import type { CollectionsOfDatabase, MigrationStrategies, RxCollection, RxDatabase, RxJsonSchema } from 'rxdb';
import { filter, firstValueFrom } from 'rxjs';
import { createRxDatabase, removeRxDatabase } from 'rxdb';
import type { RxStorage } from 'rxdb';
import { newPreflightPassword, preflightDatabaseName } from '../../db/database';
import { clinicStorage } from '../../db/storage';
import { openPreviousVersionStorage } from '../../db/previousVersions';
import { patientSchema } from '../../db/schemas';
import { errorMessage, logInfo } from '../log';
import { MIGRATION_BATCH_SIZE } from './engine';
import { createMigrationRun } from './runs';
import { previousVersionsPresent, readVersionMeta, resolveSourceVersion } from './sourceVersion';
import { MIGRATION_STRATEGIES } from './strategies';

export const PREFLIGHT_SAMPLE_SIZE = 100;

type Doc = Record<string, unknown>;

async function liveCountOfVersion(db: RxDatabase, collection: RxCollection, version: number): Promise<number> {
  const storage = await openPreviousVersionStorage(db, collection, version);
  try {
    return await storage.countLive();
  } finally {
    await storage.close().catch(() => undefined);
  }
}

async function sourceCount(db: RxDatabase, name: string, collection: RxCollection, given?: number): Promise<number> {
  const ordinary = () => collection.count().exec();
  try {
    const target = collection.schema.version;
    const source = await resolveSourceVersion(collection, given);
    if (source >= target) return await ordinary();
    const fromSource = await liveCountOfVersion(db, collection, source);
    if (fromSource > 0) return fromSource;
    const others = (await previousVersionsPresent(collection)).filter((v) => v !== source).sort((a, b) => b - a);
    for (const version of others) {
      if (!(await readVersionMeta(db, name, version))) continue;
      const count = await liveCountOfVersion(db, collection, version);
      if (count > 0) return count;
    }
    return await ordinary();
  } catch (err) {
    logInfo({ context: 'migration', action: 'preflight-source-count-failed', collectionName: name, error: errorMessage(err) });
    return collection.count().exec();
  }
}

/** The live records still to migrate, summed over the collections. */
export async function countMigrationSourceDocs<C extends CollectionsOfDatabase>(
  database: RxDatabase<C>,
  collections: { name: string; collection: RxCollection }[],
  sourceVersions: Record<string, number> = {},
): Promise<number> {
  const db = database as unknown as RxDatabase;
  const counts = await Promise.all(collections.map(({ name, collection }) => sourceCount(db, name, collection, sourceVersions[name])));
  return counts.reduce((a, b) => a + b, 0);
}

export interface PreflightResult {
  sampleWallTimeMs: number;
  /** The part of the sample's time spent moving its records (the rest is opening and removing storages). */
  sampleCopyMs: number;
  etaMs: number;
  sampleSize: number;
}

// The sample keeps the patients' encrypted fields: a real migration decrypts every record it reads
// and encrypts every one it writes, and an estimate without that cost comes out several times short.
function sampleSchemas(): { v0: RxJsonSchema<Doc>; current: RxJsonSchema<Doc> } {
  const current = patientSchema as unknown as RxJsonSchema<Doc>;
  const { importBatchId: _batch, ...properties } = current.properties as Record<string, unknown>;
  void _batch;
  return { v0: { ...current, version: 0, properties } as RxJsonSchema<Doc>, current: current as RxJsonSchema<Doc> };
}

export interface PreflightOptions {
  /** Told the throw-away database's name (tests check it is gone afterwards). */
  onDatabaseName?: (name: string) => void;
  /** The patients' steps; tests pass failing ones. */
  strategies?: MigrationStrategies;
}

type AnyStorage = RxStorage<unknown, unknown>;
let dryRunStorage: AnyStorage | null = null;

function openDryRunDatabase(name: string, password: string): Promise<RxDatabase> {
  dryRunStorage ??= clinicStorage();
  return createRxDatabase({ name, storage: dryRunStorage, password, multiInstance: false, ignoreDuplicate: false, eventReduce: true, allowSlowCount: true });
}

/**
 * Removes every storage of the throw-away database by name, open or not. The IndexedDB storage
 * empties a removed storage but keeps its (empty) browser database, so those are deleted too.
 */
export async function removeDryRunDatabase(name: string): Promise<void> {
  dryRunStorage ??= clinicStorage();
  try {
    await removeRxDatabase(name, dryRunStorage, false);
  } finally {
    const prefix = `rxdb-dexie-${name}--`;
    const left = ((await indexedDB.databases?.()) ?? []).map((d) => d.name ?? '').filter((n) => n.startsWith(prefix));
    await Promise.all(
      left.map(
        (n) =>
          new Promise<void>((resolve) => {
            const request = indexedDB.deleteDatabase(n);
            // Blocked: a connection still open; the deletion completes once it closes.
            request.onsuccess = request.onerror = request.onblocked = () => resolve();
          }),
      ),
    );
  }
}

export async function runMigrationPreflight(documents: number, options: PreflightOptions = {}): Promise<PreflightResult> {
  const { generateLargePatientFixture, DEFAULT_SEED } = await import('./sampleFixture');
  const name = preflightDatabaseName();
  const password = newPreflightPassword();
  options.onDatabaseName?.(name);
  const schemas = sampleSchemas();
  let db: RxDatabase | null = null;
  try {
    db = await openDryRunDatabase(name, password);
    await db.addCollections({ patients: { schema: schemas.v0 } });
    await db.patients.bulkInsert(generateLargePatientFixture({ patientCount: PREFLIGHT_SAMPLE_SIZE, seed: DEFAULT_SEED }));
    await db.close();
    db = await openDryRunDatabase(name, password);
    await db.addCollections({
      patients: { schema: schemas.current, autoMigrate: false, migrationStrategies: options.strategies ?? MIGRATION_STRATEGIES.patients ?? {} },
    });
    const collection = db.patients as RxCollection;
    let copyMs: number | null = null;
    const run = createMigrationRun(collection, `patients-v${collection.schema.version}-preflight`, { onCopied: (ms) => (copyMs = ms) });
    const started = performance.now();
    const ended = firstValueFrom(run.status$.pipe(filter((s) => s.status === 'DONE' || s.status === 'ERROR')));
    void run.start(MIGRATION_BATCH_SIZE).catch(() => undefined);
    const status = await ended;
    if (status.status === 'ERROR') {
      throw new Error(`[Morvid] preflight migration emitted ERROR: ${JSON.stringify(status.error ?? status)}`);
    }
    const sampleWallTimeMs = Math.round(performance.now() - started);
    // Opening and removing storages is paid once; moving the records, per record.
    const sampleCopyMs = Math.round(Math.min(copyMs ?? sampleWallTimeMs, sampleWallTimeMs));
    const etaMs = documents === 0 ? 0 : Math.round(sampleWallTimeMs - sampleCopyMs + (sampleCopyMs * documents) / PREFLIGHT_SAMPLE_SIZE);
    logInfo({ context: 'migration-preflight', action: 'complete', sampleWallTimeMs, sampleCopyMs, totalDocs: documents, etaMs, sampleSize: PREFLIGHT_SAMPLE_SIZE });
    return { sampleWallTimeMs, sampleCopyMs, etaMs, sampleSize: PREFLIGHT_SAMPLE_SIZE };
  } finally {
    await removeThrowAway(db, name);
  }
}

/** Closes and removes the throw-away database, whatever state the dry run left it in. */
async function removeThrowAway(db: RxDatabase | null, name: string): Promise<void> {
  try {
    if (db && !db.closed) await db.close();
  } catch {
    // Closing only frees it; the removal below is what counts.
  }
  try {
    await removeDryRunDatabase(name);
  } catch {
    // Nothing of it is worth an error: it lives in memory only.
  }
}

/** The estimate as a range of whole minutes, at least 2 wide and starting at 1 or more. */
export function etaRangeMinutes(etaMs: number): { low: number; high: number } {
  const t = etaMs / 60_000;
  const low = Math.max(1, Math.floor(t));
  let high = Math.ceil(t);
  if (high - low < 2) high = low + 2;
  return { low, high };
}
