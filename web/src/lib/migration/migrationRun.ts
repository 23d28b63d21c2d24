/**
 * What the migration dialog's Start (and Retry) sets going, without the screen: audit retention
 * when this device hosts, the verified pre-migration backup with its catalog entry, then the
 * migration engine over the collections, from the versions they were left at.
 */

import type { RxCollection } from 'rxdb';
import type { ClinicDatabase } from '../../db';
import { APP_VERSION } from '../appVersion';
import { runAuditRetention } from '../audit/retention';
import type { BackupCatalogEntry } from '../backup/catalog';
import { writePreMigrationBackup } from '../backup/preMigrationBackup';
import type { WriteBackupProgress } from '../backup/writer';
import { logInfo } from '../log';
import { hostRole } from '../sync';
import { collectionNeedsMigration, createMigrationEngine, type MigrationEngine } from './engine';
import { resolveSourceVersion } from './sourceVersion';

function log(action: string, fields: Record<string, unknown> = {}): void {
  logInfo({ context: 'migration', action, ...fields });
}

export interface PreparedMigration {
  entry: BackupCatalogEntry;
  engine: MigrationEngine;
  sourceVersions: Record<string, number>;
}

function collectionsOf(db: ClinicDatabase, names: string[]): RxCollection[] {
  const all = db.collections as unknown as Record<string, RxCollection | undefined>;
  return names.map((name) => all[name]).filter((c): c is RxCollection => c !== undefined);
}

/** Steps before the engine runs: retention, backup, catalog entry; then the engine, not yet started. */
export async function prepareMigration(
  db: ClinicDatabase,
  names: string[],
  clinicPassword: string,
  onBackupProgress: (progress: WriteBackupProgress) => void,
): Promise<PreparedMigration> {
  if (hostRole.getValue() === 'hosting') await runAuditRetention(db);
  log('pre-migration-backup-start', { atMs: Date.now() });
  const collections = collectionsOf(db, names);
  const sourceVersions: Record<string, number> = {};
  for (const collection of collections) {
    try {
      sourceVersions[collection.name] = await resolveSourceVersion(collection);
    } catch {
      sourceVersions[collection.name] = Math.max(0, collection.schema.version - 1);
    }
  }
  const sources = Object.values(sourceVersions);
  const targets = collections.map((c) => c.schema.version);
  const entry = await writePreMigrationBackup(
    db,
    clinicPassword,
    { fromSchemaVersion: sources.length ? Math.min(...sources) : 0, toSchemaVersion: targets.length ? Math.max(...targets) : 0 },
    onBackupProgress,
  );
  log('pre-migration-backup-write-resolved', { atMs: Date.now(), sizeBytes: entry.sizeBytes });
  log('pre-migration-backup-complete', { path: entry.path, verifiedPostWrite: Boolean(entry.sha256), sizeBytes: entry.sizeBytes });
  const engine = createMigrationEngine(db, names, { backup: entry, sourceVersions, appVersion: APP_VERSION });
  return { entry, engine, sourceVersions };
}

/** The overall percent of the rows: by records where totals are known, else the mean of percents. */
export function overallPercent(rows: { handled: number; total: number; percent: number }[]): number {
  if (rows.length === 0) return 0;
  const total = rows.reduce((a, r) => a + r.total, 0);
  if (total === 0) return Math.round(rows.reduce((a, r) => a + r.percent, 0) / rows.length);
  return Math.round((rows.reduce((a, r) => a + r.handled, 0) / total) * 100);
}

/** The collections of the database that still have records at an earlier schema version. */
export async function collectionsNeedingMigration(db: ClinicDatabase): Promise<string[]> {
  const out: string[] = [];
  for (const collection of Object.values(db.collections as unknown as Record<string, RxCollection>)) {
    if (await collectionNeedsMigration(collection)) out.push(collection.name);
  }
  return out;
}

/**
 * A restore made while a migration is pending waits for it: the migration runs first (guarded by
 * the restore's safety snapshot, a verified backup of the same data), so the restore then writes
 * into the storage that stays, and no later migration run can undo it.
 */
export async function migrateBeforeRestore(
  db: ClinicDatabase,
  names: string[],
  backup: BackupCatalogEntry,
  onPercent?: (percent: number) => void,
): Promise<void> {
  const collections = collectionsOf(db, names);
  const sourceVersions: Record<string, number> = {};
  for (const collection of collections) {
    try {
      sourceVersions[collection.name] = await resolveSourceVersion(collection);
    } catch {
      sourceVersions[collection.name] = Math.max(0, collection.schema.version - 1);
    }
  }
  log('restore-waits-for-migration', { collections: names });
  const engine = createMigrationEngine(db, names, { backup, sourceVersions, appVersion: APP_VERSION });
  const rows = new Map<string, { handled: number; total: number; percent: number }>();
  const subscription = engine.progress$.subscribe((event) => {
    if (event?.type !== 'run-status') return;
    rows.set(event.collectionName, event.count);
    onPercent?.(overallPercent([...rows.values()]));
  });
  try {
    await engine.start();
  } finally {
    subscription.unsubscribe();
  }
}
