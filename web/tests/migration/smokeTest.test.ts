// The boot smoke test's failure report, the diagnostic texts (codes and ids, never contents), the
// raw-error texts of the migration dialog, and clearing the clinic storages without a listing.
import { afterEach, describe, expect, it, vi } from 'vitest';
import { clinicStorageNames, CLINIC_DATABASE_NAME } from '../../src/db/collections';
import { deleteClinicStorages } from '../../src/lib/boot/deleteClinicStorages';
import { runSmokeTest } from '../../src/lib/boot/smokeTest';
import { migrationDiagnosticText, rawErrorMessage, smokeDiagnosticText } from '../../src/lib/migration/diagnosticText';
import { baseMemoryStorage, openClinic } from './fixture';

afterEach(() => vi.restoreAllMocks());

describe('runSmokeTest', () => {
  it('passes on a healthy database and names the first failing query', async () => {
    const db = await openClinic(`smk${Math.random().toString(36).slice(2, 8)}`, baseMemoryStorage());
    expect(await runSmokeTest(db)).toMatchObject({ ok: true });
    const broken = Object.assign(new Error('index unreadable'), { code: 'DXE1' });
    vi.spyOn(db.visits, 'count').mockImplementation(() => {
      throw broken;
    });
    const result = await runSmokeTest(db);
    expect(result).toMatchObject({ ok: false, queryName: 'todayVisitsCount', code: 'DXE1', error: broken });
    expect(typeof result.durationMs).toBe('number');
    await db.close();
  });
});

describe('diagnostic texts', () => {
  const rxError = Object.assign(new Error('RxDB Error-Code: VD2.\nHint: …\nParameters:\n{"document":{"fullName":"سارة يوسف","phone":"0944123456"}}'), {
    code: 'VD2',
    parameters: { id: 'p-000042', document: { fullName: 'سارة يوسف', phone: '0944123456' } },
  });

  it('carries code, query or collection and document id, never the record', () => {
    const now = new Date('2026-02-03T04:05:06.000Z');
    const smoke = smokeDiagnosticText('todayVisitsCount', rxError, now);
    expect(Object.keys(JSON.parse(smoke))).toEqual(['queryName', 'code', 'message', 'timestamp']);
    expect(JSON.parse(smoke)).toEqual({ queryName: 'todayVisitsCount', code: 'VD2', message: 'RxDB Error-Code: VD2.', timestamp: now.toISOString() });
    const migration = JSON.parse(migrationDiagnosticText({ error: rxError, collection: 'patients', appVersion: '1.2.3', schemaVersion: 11 }, now));
    expect(Object.keys(migration)).toEqual([
      'errorCode',
      'errorMessage',
      'errorParameters',
      'failingCollection',
      'failingDocumentId',
      'appVersion',
      'schemaVersion',
      'timestamp',
      'errorReference',
    ]);
    expect(migration).toMatchObject({ errorCode: 'VD2', failingCollection: 'patients', failingDocumentId: 'p-000042', errorParameters: null });
    expect(migration.errorReference).toContain('VD2');
    for (const text of [smoke, JSON.stringify(migration)]) {
      expect(text).not.toContain('0944123456');
      expect(text).not.toContain('سارة');
    }
  });

  it.each([
    [null, '<thrown=null>'],
    [new Error(''), '<empty Error.message>'],
    [new Error('disk full'), 'disk full'],
    [{ a: 1 }, '<non-Error throw: object> {"a":1}'],
    [7, '<non-Error throw: number> 7'],
  ])('raw error of %o', (thrown, text) => {
    expect(rawErrorMessage(thrown)).toBe(text);
  });
  it('names an undefined throw', () => {
    expect(rawErrorMessage(undefined)).toMatch(/^<thrown=undefined/);
  });
});

describe('deleteClinicStorages', () => {
  it('deletes one storage per collection when the databases cannot be listed', async () => {
    const names = clinicStorageNames(CLINIC_DATABASE_NAME);
    await Promise.all(
      names.map(
        (name) =>
          new Promise<void>((resolve) => {
            const r = indexedDB.open(name, 1);
            r.onsuccess = () => {
              r.result.close();
              resolve();
            };
          }),
      ),
    );
    vi.spyOn(indexedDB, 'databases').mockRejectedValue(new Error('not supported'));
    expect((await deleteClinicStorages()).sort()).toEqual(names);
    vi.restoreAllMocks();
    const left = (await indexedDB.databases()).map((d) => d.name);
    for (const name of names) expect(left).not.toContain(name);
  });
});
