// Whole-collection reads of a few fields (scanLiveFields): the same records and values as a full
// read of the live documents, in key order, in batches; on the IndexedDB storage only the fields
// asked for are decrypted.
import { afterEach, describe, expect, it } from 'vitest';
import { createClinicDatabase } from '../../src/db/database';
import { findLive, softDeleteDocument } from '../../src/db/access';
import { scanLiveFields } from '../../src/db/storageWalk';
import type { ClinicDatabase } from '../../src/db/collections';
import type { PatientDoc } from '../../src/db/types';
import { PASSWORD, freshIndexedDb, memoryStorage, patchStoredRow, samplePatient } from './helpers';

const FIELDS = ['id', 'searchTokens', 'phoneLastFour', 'yearOfBirth', 'clinicFileNumber'] as const;

let db: ClinicDatabase | null = null;
let seq = 0;

afterEach(async () => {
  await db?.remove();
  db = null;
});

const id = (i: number) => `00000000-0000-4000-8000-${String(i).padStart(12, '0')}`;

async function seeded(storage: 'indexeddb' | 'memory'): Promise<{ db: ClinicDatabase; factory: IDBFactory | null; name: string }> {
  const fresh = storage === 'indexeddb' ? freshIndexedDb() : null;
  const name = `scan${++seq}`;
  db = await createClinicDatabase(PASSWORD, { name, baseStorage: fresh?.storage ?? memoryStorage(), multiInstance: false });
  const rows = [];
  // Out of key order on purpose; some without the optional fields.
  for (const i of [5, 3, 17, 1, 12, 8, 20, 2, 14, 9, 11, 4, 16, 7, 19, 6, 13, 10, 18, 15]) {
    rows.push(
      samplePatient(id(i), {
        searchTokens: `اسم ${i}`,
        phoneLastFour: String(1000 + i),
        ...(i % 3 === 0 ? {} : { yearOfBirth: 1950 + i, clinicFileNumber: `F-${i}` }),
      }),
    );
  }
  await db.patients.bulkInsert(rows as never);
  for (const i of [2, 9, 16]) await softDeleteDocument((await db.patients.findOne(id(i)).exec())!);
  return { db, factory: fresh?.factory ?? null, name };
}

async function scanned(collection: ClinicDatabase['patients'], batchSize: number) {
  const batches: Partial<PatientDoc>[][] = [];
  await scanLiveFields(collection, FIELDS, batchSize, (batch) => batches.push(batch));
  return batches;
}

describe('scanLiveFields', () => {
  it.each(['indexeddb', 'memory'] as const)('on %s: the live records in key order, only the fields asked, equal to a full read', async (storage) => {
    const { db } = await seeded(storage);
    const full = (await findLive(db.patients, { sort: [{ id: 'asc' }] }).exec()).map((d) => d.toJSON() as PatientDoc);
    for (const batchSize of [1, 4, 17, 100]) {
      const batches = await scanned(db.patients, batchSize);
      expect(batches.every((b) => b.length > 0 && b.length <= batchSize)).toBe(true);
      const rows = batches.flat();
      expect(rows).toEqual(
        full.map((d) => Object.fromEntries(FIELDS.filter((f) => d[f] !== undefined).map((f) => [f, d[f]]))),
      );
    }
    expect(full).toHaveLength(17);
    expect(full.map((d) => d.id)).not.toContain(id(9));
  });

  it('decrypts only the fields asked for, and an onBatch that throws ends the scan with its error', async () => {
    const { db, factory, name } = await seeded('indexeddb');
    // Break one stored name: a full read refuses it, a scan that does not ask for names does not see it.
    await patchStoredRow(factory!, `rxdb-dexie-${name}--11--patients`, id(5), { fullName: 'not a stored field' });
    const rows = (await scanned(db.patients, 6)).flat();
    expect(rows.find((r) => r.id === id(5))).toEqual({ id: id(5), searchTokens: 'اسم 5', phoneLastFour: '1005', yearOfBirth: 1955, clinicFileNumber: 'F-5' });
    await expect(scanLiveFields(db.patients, ['id', 'fullName'], 6, () => undefined)).rejects.toThrow(/fullName of 00000000-0000-4000-8000-000000000005/);

    let calls = 0;
    const failing = scanLiveFields(db.patients, FIELDS, 4, () => {
      calls++;
      throw new Error('stop here');
    });
    await expect(failing).rejects.toThrow('stop here');
    expect(calls).toBe(1);
  });

  it('a query that reads to the end (more than one batch of the engine) returns every match in order, decrypted', async () => {
    const fresh = freshIndexedDb();
    db = await createClinicDatabase(PASSWORD, { name: `scan${++seq}`, baseStorage: fresh.storage, multiInstance: false });
    const n = 4500;
    const rows: (ReturnType<typeof samplePatient> & { yearOfBirth: number; fullName: string })[] = [];
    for (let i = 0; i < n; i++) rows.push({ ...samplePatient(id(i), { createdAt: 1_750_000_000_000 + ((i * 7919) % n), fullName: `مريض ${i}` }), yearOfBirth: 1950 + (i % 60) });
    await db.patients.bulkInsert(rows as never);
    const all = await findLive(db.patients).exec();
    expect(all.map((d) => d.id)).toEqual(rows.map((r) => r.id));
    expect(all[4321].fullName).toBe('مريض 4321');
    const newest = await findLive(db.patients, { selector: { yearOfBirth: { $gte: 1990 } }, sort: [{ createdAt: 'desc' }] }).exec();
    const expected = rows.filter((r) => r.yearOfBirth >= 1990).sort((a, b) => b.createdAt - a.createdAt);
    expect(newest.map((d) => d.id)).toEqual(expected.map((r) => r.id));
    expect(newest[0].fullName).toBe(expected[0].fullName);
  });
});
