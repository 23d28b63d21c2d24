// The stored projection of the patients' search fields: after every kind of write it holds exactly
// the live patients' stored (still encrypted) values, a store without it gets it built, a write that
// did not keep it makes it be built again, and the search fields read from it equal those read from
// the documents.
import { afterEach, describe, expect, it } from 'vitest';
import { IDBKeyRange } from 'fake-indexeddb';
import { getRxStorageDexie } from 'rxdb/plugins/storage-dexie';
import type { RxCollection, RxStorage } from 'rxdb';
import { createClinicDatabase } from '../../src/db/database';
import { findLive, softDeleteDocument, undeleteDocument, upsertIncludingDeleted } from '../../src/db/access';
import { scanLiveFields, storedProjectionBuilt } from '../../src/db/storageWalk';
import { PATIENT_SEARCH_FIELDS } from '../../src/db/storedProjection';
import type { ClinicDatabase } from '../../src/db/collections';
import type { PatientDoc } from '../../src/db/types';
import { createRestoreWriter } from '../../src/lib/restore/restoreWriter';
import { writePulledDocuments } from '../../src/lib/sync/backfill/pulledWrites';
import type { BackupRecord } from '../../src/lib/backup/format';
import { PASSWORD, freshIndexedDb, patchStoredRow, samplePatient } from './helpers';

const TABLE = 'searchFields';
const SALTED = /^U2FsdGVkX1/; // Base64 of "Salted__"

let db: ClinicDatabase | null = null;
let seq = 0;

afterEach(async () => {
  await db?.remove();
  db = null;
});

const id = (i: number) => `00000000-0000-4000-8000-${String(i).padStart(12, '0')}`;

function openRaw(factory: IDBFactory, name: string): Promise<IDBDatabase> {
  return new Promise((resolve, reject) => {
    const open = factory.open(name);
    open.onerror = () => reject(open.error);
    open.onsuccess = () => resolve(open.result);
  });
}

function all<T>(req: IDBRequest<T>): Promise<T> {
  return new Promise((resolve, reject) => {
    req.onsuccess = () => resolve(req.result);
    req.onerror = () => reject(req.error);
  });
}

/** The projection's rows by key, and the rows the live stored documents call for. */
async function projectionAndExpected(factory: IDBFactory, name: string) {
  const idb = await openRaw(factory, `rxdb-dexie-${name}--11--patients`);
  try {
    const tx = idb.transaction(['docs', TABLE], 'readonly');
    const rows = tx.objectStore(TABLE);
    const range = IDBKeyRange.lowerBound('');
    const [keys, values, docs] = await Promise.all([
      all(rows.getAllKeys(range)),
      all(rows.getAll(range)),
      all(tx.objectStore('docs').getAll()) as Promise<Record<string, unknown>[]>,
    ]);
    const actual = new Map(keys.map((k, i) => [k as string, values[i] as unknown[]]));
    const expected = new Map(
      docs.filter((d) => d._deleted === '0').map((d) => [d.id as string, PATIENT_SEARCH_FIELDS.map((f) => d[f])] as const),
    );
    return { actual, expected };
  } finally {
    idb.close();
  }
}

async function expectInStep(factory: IDBFactory, name: string): Promise<Map<string, unknown[]>> {
  const { actual, expected } = await projectionAndExpected(factory, name);
  expect(actual).toEqual(expected);
  // The copy keeps the stored ciphertext: nothing decrypted is kept.
  for (const row of actual.values()) {
    expect(row[1]).toMatch(SALTED);
    expect(row[2]).toMatch(SALTED);
  }
  return actual;
}

async function scanBoth(collection: RxCollection<PatientDoc>) {
  const read = async (fromDocuments: boolean) => {
    const rows: Partial<PatientDoc>[] = [];
    await scanLiveFields(collection, PATIENT_SEARCH_FIELDS, 3, (batch) => rows.push(...batch), { fromDocuments });
    return rows;
  };
  return { projection: await read(false), documents: await read(true) };
}

async function opened(storage: RxStorage<unknown, unknown>): Promise<{ db: ClinicDatabase; name: string }> {
  const name = `proj${++seq}`;
  db = await createClinicDatabase(PASSWORD, { name, baseStorage: storage, multiInstance: false });
  return { db, name };
}

const patient = (i: number, extra: Record<string, unknown> = {}) =>
  samplePatient(id(i), { searchTokens: `اسم ${i}`, phoneLastFour: String(1000 + i), ...(i % 2 ? { clinicFileNumber: `F-${i}` } : {}), ...extra });

type Step = [string, (db: ClinicDatabase) => Promise<void>, (rows: Map<string, unknown[]>) => void];

const byId = (db: ClinicDatabase, i: number) => db.patients.findOne(id(i)).exec().then((d) => d!);

describe('the stored projection of the search fields', () => {
  const steps: Step[] = [
    ['bulk insert', async (db) => void (await db.patients.bulkInsert([1, 2, 3, 4, 5, 6].map((i) => patient(i)) as never)), (rows) => expect(rows.size).toBe(6)],
    ['single insert', async (db) => void (await db.patients.insert(patient(7) as never)), (rows) => expect(rows.has(id(7))).toBe(true)],
    [
      'update',
      async (db) => void (await (await byId(db, 3)).incrementalPatch({ searchTokens: 'اسم جديد', clinicFileNumber: 'F-new' })),
      (rows) => expect(rows.get(id(3))?.[3]).toBe('F-new'),
    ],
    ['soft delete', async (db) => void (await softDeleteDocument(await byId(db, 4))), (rows) => expect(rows.has(id(4))).toBe(false)],
    [
      'undelete',
      async (db) => {
        const [deleted] = await db.patients.find({ selector: { id: id(4), _deleted: true } as never }).exec();
        if (deleted) await undeleteDocument(deleted);
        else await upsertIncludingDeleted(db.patients, { ...patient(4), _deleted: false } as never);
      },
      (rows) => expect(rows.has(id(4))).toBe(true),
    ],
    [
      'restore from backup (over a stored record and a new one)',
      async (db) => {
        const write = createRestoreWriter(db.patients as unknown as RxCollection<BackupRecord>);
        const result = await write([patient(5, { clinicFileNumber: 'F-restored' }), patient(8)] as unknown as BackupRecord[]);
        expect(result.error).toEqual([]);
      },
      (rows) => {
        expect(rows.get(id(5))?.[3]).toBe('F-restored');
        expect(rows.has(id(8))).toBe(true);
      },
    ],
    [
      'replicated pull (new, merged over a local copy, and a tombstone)',
      async (db) => {
        const later = 1_750_000_100_000;
        const pulled = [
          { ...patient(9), hlc: `${later}:0:hub` },
          { ...patient(6, { clinicFileNumber: 'F-pulled', updatedAt: later }), hlc: `${later}:0:hub` },
          { ...patient(2, { _deleted: true, deletedAt: later, updatedAt: later }), hlc: `${later}:1:hub` },
        ];
        const { errors } = await writePulledDocuments('patients', db.patients as unknown as RxCollection, pulled);
        expect(errors).toEqual([]);
      },
      (rows) => {
        expect(rows.has(id(9))).toBe(true);
        expect(rows.has(id(2))).toBe(false);
      },
    ],
    [
      'an insert refused for a taken id leaves the stored patient',
      async (db) => {
        const result = await db.patients.bulkInsert([patient(1, { clinicFileNumber: 'F-other' })] as never);
        expect(result.error).toHaveLength(1);
      },
      (rows) => expect(rows.get(id(1))?.[3]).toBe('F-1'),
    ],
  ];

  it('holds exactly the live patients after each kind of write, and reads as the documents do', async () => {
    const fresh = freshIndexedDb();
    const { db, name } = await opened(fresh.storage);
    await storedProjectionBuilt(db.patients);
    for (const [label, step, check] of steps) {
      await step(db);
      const rows = await expectInStep(fresh.factory, name).catch((err: Error) => {
        throw new Error(`after ${label}: ${err.message}`);
      });
      check(rows);
      const { projection, documents } = await scanBoth(db.patients);
      expect(projection, label).toEqual(documents);
    }
    const live = (await findLive(db.patients, { sort: [{ id: 'asc' }] }).exec()).map((d) => d.id);
    expect((await scanBoth(db.patients)).projection.map((r) => r.id)).toEqual(live);
  });

  it('is built for a store that lacks it, and built again after a write that did not keep it', async () => {
    const fresh = freshIndexedDb();
    // The store as an earlier program left it: the library's own IndexedDB storage, no projection table.
    const plain = getRxStorageDexie({ indexedDB: fresh.factory, IDBKeyRange }) as unknown as RxStorage<unknown, unknown>;
    const name = `proj${++seq}`;
    const before = await createClinicDatabase(PASSWORD, { name, baseStorage: plain, multiInstance: false });
    const n = 2500; // more than one build step
    await before.patients.bulkInsert(Array.from({ length: n }, (_, i) => patient(i)) as never);
    await softDeleteDocument(await byId(before, 7));
    await before.close();

    db = await createClinicDatabase(PASSWORD, { name, baseStorage: fresh.storage, multiInstance: false });
    // Until it is complete the search fields are read from the documents.
    expect((await scanBoth(db.patients)).projection).toHaveLength(n - 1);
    await storedProjectionBuilt(db.patients);
    const rows = await expectInStep(fresh.factory, name);
    expect(rows.size).toBe(n - 1);
    const { projection, documents } = await scanBoth(db.patients);
    expect(projection).toEqual(documents);
    await db.close();

    // A write below this storage (a program that does not keep the projection): the next open builds it again.
    await patchStoredRow(fresh.factory, `rxdb-dexie-${name}--11--patients`, id(11), { clinicFileNumber: 'F-elsewhere', _meta: { lwt: 1_800_000_000_000 } });
    db = await createClinicDatabase(PASSWORD, { name, baseStorage: fresh.storage, multiInstance: false });
    await storedProjectionBuilt(db.patients);
    expect((await expectInStep(fresh.factory, name)).get(id(11))?.[3]).toBe('F-elsewhere');
    expect((await scanBoth(db.patients)).projection.find((r) => r.id === id(11))?.clinicFileNumber).toBe('F-elsewhere');
  });
});
