// A restore made while a schema migration is pending (the migration dialog's restore links) must
// not be undone by the migration's next run: the restore waits for the migration (guarded by the
// restore's safety snapshot), then writes into the storage that stays. The restored records are
// still there after the migration is started again, as the dialog does after a restore.
import 'fake-indexeddb/auto';
import '../restore/memoryLocalStorage';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { ClinicDatabase } from '../../src/db/collections';
import type { ParsedBackup } from '../../src/lib/backup/format';
import { CATALOG_DATABASE_NAME } from '../../src/lib/backup/catalog';
import { clearBootstrapRecord, mergeBootstrapRecord } from '../../src/lib/keys/bootstrapStore';
import { CHECKPOINT_DATABASE_NAME } from '../../src/lib/migration/checkpoint';
import { createMigrationEngine } from '../../src/lib/migration/engine';
import { collectionsNeedingMigration, migrateBeforeRestore } from '../../src/lib/migration/migrationRun';
import { RESTORE_MARKER_KEY } from '../../src/lib/restore/marker';
import { restoreFromBackup } from '../../src/lib/restore/restore';
import { samplePatient } from '../db/helpers';
import { CLINIC, baseMemoryStorage, catalogued, deleteIdb, oldPatient, openClinic, storedDocs, writeOldDatabase } from './fixture';

let open: ClinicDatabase | null = null;
beforeEach(async () => {
  await deleteIdb(CHECKPOINT_DATABASE_NAME);
  await deleteIdb(CATALOG_DATABASE_NAME);
  localStorage.removeItem(RESTORE_MARKER_KEY);
  await clearBootstrapRecord();
  await mergeBootstrapRecord({ isSetUp: true });
  vi.spyOn(console, 'info').mockImplementation(() => {});
});
afterEach(async () => {
  await open?.close();
  open = null;
  vi.restoreAllMocks();
});

describe('a restore while a migration is pending', () => {
  it('waits for the migration, and the next migration run keeps what it restored', async () => {
    const base = baseMemoryStorage();
    const name = `rdm${Math.random().toString(36).slice(2, 8)}`;
    await writeOldDatabase(name, base, { patients: { version: 2, docs: [oldPatient(0), oldPatient(1)] } });
    const db = (open = await openClinic(name, base));
    expect(await collectionsNeedingMigration(db)).toEqual(['patients']);

    const later = Date.now() + 60_000;
    const backup: ParsedBackup = {
      metadata: { version: '2', createdAt: later, appVersion: 'test', collections: { patients: 2 } },
      data: {
        patients: [
          samplePatient('p-000000', { fullName: 'الاسم من النسخة', clinicId: CLINIC, updatedAt: later, hlc: `${later}:0:dev-b` }),
          samplePatient('p-restored', { fullName: 'مريض مستعاد', clinicId: CLINIC, updatedAt: later, hlc: `${later}:0:dev-b` }),
        ],
      },
    };
    // The dialog's road: the pending migration first, then the restore into the storage that stays.
    await migrateBeforeRestore(db, await collectionsNeedingMigration(db), await catalogued());
    expect(await collectionsNeedingMigration(db)).toEqual([]);
    const result = await restoreFromBackup(db, backup, 'merge', 'st1', CLINIC);
    expect(result).toMatchObject({ restored: 1, updated: 1, failed: 0 });

    // The migration dialog starts the migration again after the restore.
    await createMigrationEngine(db, ['patients'], { backup: await catalogued(), sourceVersions: { patients: 2 } }).start();
    const stored = new Map((await storedDocs(db, 'patients')).map((d) => [d.id, d]));
    expect(stored.get('p-restored')).toMatchObject({ fullName: 'مريض مستعاد', _deleted: false });
    expect(stored.get('p-000000')).toMatchObject({ fullName: 'الاسم من النسخة', _deleted: false });
    expect(stored.get('p-000001')).toMatchObject({ _deleted: false });
  });
});
