// The import profile's snapshot of the last imported rows is patient data: stored encrypted. A
// profile written by the previous schema version (snapshot in plain text) is migrated through the
// migration engine and then stored encrypted, and reads back as it was.
import { createRxDatabase, getChangedDocumentsSince, type RxStorage } from 'rxdb';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import type { ClinicDatabase } from '../../src/db/collections';
import { importProfileSchema } from '../../src/db/schemas';
import { clinicStorage } from '../../src/db/storage';
import { CHECKPOINT_DATABASE_NAME } from '../../src/lib/migration/checkpoint';
import { collectionNeedsMigration, createMigrationEngine } from '../../src/lib/migration/engine';
import { CATALOG_DATABASE_NAME } from '../../src/lib/backup/catalog';
import { baseMemoryStorage, catalogued, CLINIC, oldSchema, openClinic, PASSWORD } from '../migration/fixture';

const SNAPSHOT = JSON.stringify({ patients: [{ morvidId: 'p1', sourceKey: { fullName: 'نادية', fatherName: 'سعيد', yearOfBirth: 1975 }, fieldValues: { الاسم: 'نادية الحلبي', الهاتف: '0944123456' } }], visits: [] });

function profile(id: string, snapshot: string | null) {
  return {
    id,
    clinicId: CLINIC,
    name: 'export',
    description: null,
    fileHash: 'a'.repeat(64),
    fileName: 'export.csv',
    tableMapping: { patientTable: 'export.csv', visitTable: null },
    patientColumnMapping: '{}',
    visitColumnMapping: null,
    lastImportAt: 1,
    lastImportRecordCount: 1,
    lastImportSnapshot: snapshot,
    _deleted: false,
    deletedAt: null,
    createdAt: 1,
    updatedAt: 1,
  };
}

function deleteIdb(name: string): Promise<void> {
  return new Promise((resolve) => {
    const r = indexedDB.deleteDatabase(name);
    r.onsuccess = r.onerror = r.onblocked = () => resolve();
  });
}

/** The profiles as the base storage holds them, below the field encryption. */
async function rawProfiles(db: ClinicDatabase, base: RxStorage<unknown, unknown>): Promise<Record<string, unknown>[]> {
  const inst = db.importProfiles.storageInstance as unknown as { databaseName: string; collectionName: string; schema: object; options: unknown };
  const raw = await base.createStorageInstance({
    databaseName: inst.databaseName,
    collectionName: inst.collectionName,
    schema: { ...inst.schema, encrypted: [] },
    options: inst.options,
    multiInstance: false,
    databaseInstanceToken: db.token,
    devMode: false,
  } as never);
  const page = await getChangedDocumentsSince(raw as never, 100, undefined as never);
  return page.documents as unknown as Record<string, unknown>[];
}

let open: ClinicDatabase | null = null;
let name = '';
beforeEach(async () => {
  await deleteIdb(CHECKPOINT_DATABASE_NAME);
  await deleteIdb(CATALOG_DATABASE_NAME);
  name = `snap${Math.random().toString(36).slice(2, 8)}`;
});
afterEach(async () => {
  await open?.close();
  open = null;
});

describe('the snapshot of an import profile', () => {
  it('is stored encrypted', async () => {
    const base = baseMemoryStorage();
    const db = (open = await openClinic(name, base));
    await db.importProfiles.insert(profile('ip-1', SNAPSHOT));
    const [stored] = await rawProfiles(db, base);
    expect(String(stored.lastImportSnapshot)).not.toContain('نادية');
    expect((await db.importProfiles.findOne('ip-1').exec())?.lastImportSnapshot).toBe(SNAPSHOT);
  });

  it('written in plain text by the previous version, is migrated and then stored encrypted', async () => {
    const base = baseMemoryStorage();
    const old = await createRxDatabase({ name, storage: clinicStorage(base), password: PASSWORD, multiInstance: false });
    const v1 = oldSchema(importProfileSchema as never, 1, ['createdAt'], ['id', 'clinicId', 'createdAt', 'updatedAt']);
    delete (v1 as { encrypted?: string[] }).encrypted;
    await old.addCollections({ importProfiles: { schema: v1 as never, autoMigrate: false, migrationStrategies: { 1: (d: unknown) => d } } });
    old.importProfiles.migrationInProgress = false;
    await old.importProfiles.bulkInsert([profile('ip-1', SNAPSHOT), profile('ip-2', null)]);
    await old.close();

    const db = (open = await openClinic(name, base));
    expect(await collectionNeedsMigration(db.importProfiles)).toBe(true);
    const engine = createMigrationEngine(db, ['importProfiles'], { backup: await catalogued(), sourceVersions: { importProfiles: 1 } });
    await engine.start();
    expect(await collectionNeedsMigration(db.importProfiles)).toBe(false);
    const stored = await rawProfiles(db, base);
    expect(stored).toHaveLength(2);
    for (const doc of stored) expect(String(doc.lastImportSnapshot)).not.toContain('نادية');
    expect((await db.importProfiles.findOne('ip-1').exec())?.lastImportSnapshot).toBe(SNAPSHOT);
    expect((await db.importProfiles.findOne('ip-2').exec())?.lastImportSnapshot ?? null).toBeNull();
  });
});
