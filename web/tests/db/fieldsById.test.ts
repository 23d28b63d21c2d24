// A few fields of documents by id (findFieldsByIds): exactly what the whole-document read holds in
// those fields, for live, deleted and missing ids and fields never set, on IndexedDB and in memory;
// on IndexedDB only the fields asked for are decrypted.
import { afterEach, describe, expect, it } from 'vitest';
import { createClinicDatabase } from '../../src/db/database';
import { softDeleteDocument } from '../../src/db/access';
import { findFieldsByIds } from '../../src/db/fieldsById';
import type { ClinicDatabase } from '../../src/db/collections';
import { PASSWORD, freshIndexedDb, memoryStorage, patchStoredRow, samplePatient, sampleDocs } from './helpers';

type Storage = 'indexeddb' | 'memory';

let db: ClinicDatabase | null = null;
let seq = 0;

afterEach(async () => {
  await db?.remove();
  db = null;
});

const id = (i: number) => `00000000-0000-4000-8000-${String(i).padStart(12, '0')}`;
const MISSING = id(999);
const PATIENT_FIELDS = ['id', 'fullName', 'fatherName', 'allergies', 'yearOfBirth', 'importBatchId', '_deleted', 'createdAt'] as const;

async function seeded(storage: Storage): Promise<{ db: ClinicDatabase; factory: IDBFactory | null; name: string }> {
  const fresh = storage === 'indexeddb' ? freshIndexedDb() : null;
  const name = `fields${++seq}`;
  db = await createClinicDatabase(PASSWORD, { name, baseStorage: fresh?.storage ?? memoryStorage(), multiInstance: false });
  const rows = [];
  for (let i = 1; i <= 6; i++) {
    const row: Record<string, unknown> = samplePatient(id(i), { fullName: `مريض ${i}`, createdAt: 1_750_000_000_000 + i, importBatchId: i === 2 ? null : `b-${i}` });
    // Fields never set: no father's name on odd rows, no year of birth or allergies on some.
    if (i % 2 === 1) delete row.fatherName;
    if (i % 3 !== 0) row.yearOfBirth = 1950 + i;
    if (i === 4) row.allergies = [];
    if (i === 5) row.allergies = ['بنسلين', 'Latex'];
    rows.push(row);
  }
  await db.patients.bulkInsert(rows as never);
  await softDeleteDocument((await db.patients.findOne(id(3)).exec())!);
  const doctors = sampleDocs().doctors;
  await db.doctors.bulkInsert([
    { ...doctors, id: id(101), fullName: 'د. سامر', isActive: true },
    { ...doctors, id: id(102), fullName: 'د. ريم', isActive: false, phone: '0933000000' },
  ] as never);
  return { db, factory: fresh?.factory ?? null, name };
}

/** The whole stored documents with these ids, cut down to `fields`: what the fields-only read must equal. */
async function wholeRead(collection: ClinicDatabase['patients'] | ClinicDatabase['doctors'], ids: string[], fields: readonly string[], withDeleted: boolean) {
  const docs = (await collection.storageInstance.findDocumentsById(ids, withDeleted)) as unknown as Record<string, unknown>[];
  return new Map(docs.map((d) => [d.id as string, Object.fromEntries(fields.filter((f) => d[f] !== undefined).map((f) => [f, d[f]]))]));
}

describe('findFieldsByIds', () => {
  const ids = [id(1), id(2), id(3), MISSING, id(4), id(5), id(1), id(6)];

  it.each(['indexeddb', 'memory'] as const)('on %s: the fields asked for, equal to the whole-document read', async (storage) => {
    const { db } = await seeded(storage);
    for (const withDeleted of [false, true]) {
      const got = await findFieldsByIds(db.patients, ids, PATIENT_FIELDS, { withDeleted });
      expect(got).toEqual(await wholeRead(db.patients, ids, PATIENT_FIELDS, withDeleted));
      expect(got.has(MISSING)).toBe(false);
      expect(got.has(id(3))).toBe(withDeleted);
    }
    const live = await findFieldsByIds(db.patients, ids, ['fullName', 'fatherName', 'yearOfBirth']);
    expect([...live.keys()].sort()).toEqual([id(1), id(2), id(4), id(5), id(6)]);
    expect(live.get(id(1))).toEqual({ fullName: 'مريض 1', yearOfBirth: 1951 });
    expect(live.get(id(6))).toEqual({ fullName: 'مريض 6', fatherName: 'محمد' });
    expect((await findFieldsByIds(db.patients, ids, ['allergies'])).get(id(5))).toEqual({ allergies: ['بنسلين', 'Latex'] });
    // The live documents as the collection hands them out hold the same names.
    const docs = await db.patients.findByIds(ids).exec();
    expect(new Map([...docs].map(([k, d]) => [k, { fullName: d.fullName }]))).toEqual(await findFieldsByIds(db.patients, ids, ['fullName']));
    // Indexed booleans come back as booleans; nothing asked, nothing read.
    const doctorIds = [id(101), id(102), MISSING];
    expect(await findFieldsByIds(db.doctors, doctorIds, ['fullName', 'isActive', 'phone'])).toEqual(await wholeRead(db.doctors, doctorIds, ['fullName', 'isActive', 'phone'], false));
    expect((await findFieldsByIds(db.doctors, doctorIds, ['isActive'])).get(id(102))).toEqual({ isActive: false });
    expect((await findFieldsByIds(db.doctors, [], ['fullName'])).size).toBe(0);
  });

  it('decrypts only the fields asked for: a broken stored field fails only a read that asks for it', async () => {
    const { db, factory, name } = await seeded('indexeddb');
    await patchStoredRow(factory!, `rxdb-dexie-${name}--11--patients`, id(2), { fatherName: 'not a stored field' });
    expect((await findFieldsByIds(db.patients, [id(1), id(2)], ['fullName'])).get(id(2))).toEqual({ fullName: 'مريض 2' });
    await expect(db.patients.findByIds([id(2)]).exec()).rejects.toThrow(/fatherName/);
    await expect(findFieldsByIds(db.patients, [id(1), id(2)], ['fullName', 'fatherName'])).rejects.toThrow(
      /cannot be decrypted.*patients\.fatherName of 00000000-0000-4000-8000-000000000002/,
    );
  });
});
