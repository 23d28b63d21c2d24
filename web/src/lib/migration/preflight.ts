/**
 * The pre-flight of a schema migration: how many records have to move, and roughly how long that
 * takes on this device. The estimate comes from a dry run: 100 synthetic patients at schema version
 * 0 in a throw-away in-memory database, migrated to the current patient schema with the real steps
 * and batch size, timed and scaled to the real count. The dry run never touches the clinic database.
 */

import type { CollectionsOfDatabase, MigrationStrategies, RxCollection, RxDatabase, RxJsonSchema } from 'rxdb';
import { filter, firstValueFrom } from 'rxjs';
import { newPreflightPassword, openPreflightDatabase, preflightDatabaseName, removePreflightDatabase } from '../../db/database';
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
  etaMs: number;
  sampleSize: number;
}

function sampleSchemas(): { v0: RxJsonSchema<Doc>; current: RxJsonSchema<Doc> } {
  const { encrypted: _encrypted, ...current } = patientSchema as unknown as RxJsonSchema<Doc> & { encrypted?: string[] };
  void _encrypted;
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

export async function runMigrationPreflight(documents: number, options: PreflightOptions = {}): Promise<PreflightResult> {
  const { generateLargePatientFixture, DEFAULT_SEED } = await import('./sampleFixture');
  const name = preflightDatabaseName();
  const password = newPreflightPassword();
  options.onDatabaseName?.(name);
  const schemas = sampleSchemas();
  let db: RxDatabase | null = null;
  try {
    db = await openPreflightDatabase(name, password);
    await db.addCollections({ patients: { schema: schemas.v0 } });
    await db.patients.bulkInsert(generateLargePatientFixture({ patientCount: PREFLIGHT_SAMPLE_SIZE, seed: DEFAULT_SEED }));
    await db.close();
    db = await openPreflightDatabase(name, password);
    await db.addCollections({
      patients: { schema: schemas.current, autoMigrate: false, migrationStrategies: options.strategies ?? MIGRATION_STRATEGIES.patients ?? {} },
    });
    const collection = db.patients as RxCollection;
    const run = createMigrationRun(collection, `patients-v${collection.schema.version}-preflight`);
    const started = performance.now();
    const ended = firstValueFrom(run.status$.pipe(filter((s) => s.status === 'DONE' || s.status === 'ERROR')));
    void run.start(MIGRATION_BATCH_SIZE).catch(() => undefined);
    const status = await ended;
    if (status.status === 'ERROR') {
      throw new Error(`[Morvid] preflight migration emitted ERROR: ${JSON.stringify(status.error ?? status)}`);
    }
    const sampleWallTimeMs = Math.round(performance.now() - started);
    const etaMs = documents === 0 ? 0 : Math.round((sampleWallTimeMs * documents) / PREFLIGHT_SAMPLE_SIZE);
    logInfo({ context: 'migration-preflight', action: 'complete', sampleWallTimeMs, totalDocs: documents, etaMs, sampleSize: PREFLIGHT_SAMPLE_SIZE });
    return { sampleWallTimeMs, etaMs, sampleSize: PREFLIGHT_SAMPLE_SIZE };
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
    await removePreflightDatabase(name);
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
