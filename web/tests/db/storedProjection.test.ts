// The stored projection of the patients' search fields, a log of one row per write: after every kind
// of write its newest entries are exactly the live patients' stored (still encrypted) values, a
// store without it (or with the earlier build's table) gets it built, a write that did not keep it
// makes it be built again, a write racing the build is kept, compaction leaves the same read, and
// the search fields read from it equal those read from the documents.
import { afterEach, describe, expect, it } from 'vitest';
import { IDBKeyRange } from 'fake-indexeddb';
import { getRxStorageDexie } from 'rxdb/plugins/storage-dexie';
import type { RxCollection, RxStorage } from 'rxdb';
import { createClinicDatabase } from '../../src/db/database';
import { findLive, softDeleteDocument, undeleteDocument, upsertIncludingDeleted } from '../../src/db/access';
import { scanLiveFields, storedProjectionBuilt } from '../../src/db/storageWalk';
import { PATIENT_SEARCH_FIELDS, STORED_PROJECTIONS } from '../../src/db/storedProjection';
import type { ClinicDatabase } from '../../src/db/collections';
import type { PatientDoc } from '../../src/db/types';
import { createRestoreWriter } from '../../src/lib/restore/restoreWriter';
import { writePulledDocuments } from '../../src/lib/sync/backfill/pulledWrites';
import type { BackupRecord } from '../../src/lib/backup/format';
import { PASSWORD, freshIndexedDb, patchStoredRow, samplePatient } from './helpers';

const TABLE = STORED_PROJECTIONS.patients!.table;
const EARLIER_TABLE = 'searchFields';
const SALTED = /^U2FsdGVkX1/; // Base64 of "Salted__"
const ROWS = IDBKeyRange.lowerBound([]);
const STATE_KEY = 0;

let db: ClinicDatabase | null = null;
let seq = 0;

afterEach(async () => {
  await db?.remove();
  db = null;
});

const id = (i: number) => `00000000-0000-4000-8000-${String(i).padStart(12, '0')}`;
const idbName = (name: string) => `rxdb-dexie-${name}--11--patients`;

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

function done(tx: IDBTransaction): Promise<void> {
  return new Promise((resolve, reject) => {
    tx.oncomplete = () => resolve();
    tx.onabort = () => reject(tx.error);
  });
}

type Entry = unknown[] | string;
interface LogRow {
  key: [number, number];
  entries: Entry[];
}
interface Log {
  state: { complete: boolean; build: unknown; entries: number; next: number };
  rows: LogRow[];
  /** Every entry of one id, newest first. */
  of(i: number): Entry[];
}

const idOf = (entry: Entry) => (typeof entry === 'string' ? entry : (entry[0] as string));

/** The log's rows and state, its newest entries resolved, and what the live stored documents call for. */
async function logAndExpected(factory: IDBFactory, name: string) {
  const idb = await openRaw(factory, idbName(name));
  try {
    const tx = idb.transaction(['docs', TABLE], 'readonly');
    const store = tx.objectStore(TABLE);
    const [state, keys, values, docs] = await Promise.all([
      all(store.get(STATE_KEY)),
      all(store.getAllKeys(ROWS)),
      all(store.getAll(ROWS)),
      all(tx.objectStore('docs').getAll()) as Promise<Record<string, unknown>[]>,
    ]);
    const rows: LogRow[] = keys.map((key, i) => ({ key: key as [number, number], entries: values[i] as Entry[] }));
    const newestFirst = rows.flatMap((row) => row.entries).reverse();
    const actual = new Map<string, unknown[]>();
    const seen = new Set<string>();
    for (const entry of newestFirst) {
      if (seen.has(idOf(entry))) continue;
      seen.add(idOf(entry));
      if (typeof entry !== 'string') actual.set(entry[0] as string, entry);
    }
    const expected = new Map(
      docs.filter((d) => d._deleted === '0').map((d) => [d.id as string, PATIENT_SEARCH_FIELDS.map((f) => d[f])] as const),
    );
    const log: Log = { state: state as Log['state'], rows, of: (i) => newestFirst.filter((e) => idOf(e) === id(i)) };
    return { actual, expected, log };
  } finally {
    idb.close();
  }
}

async function expectInStep(factory: IDBFactory, name: string): Promise<{ rows: Map<string, unknown[]>; log: Log }> {
  const { actual, expected, log } = await logAndExpected(factory, name);
  expect(sorted(actual)).toEqual(sorted(expected));
  expect(log.state.complete).toBe(true);
  // The keys say each row's place in write order and its entries; the state row counts them.
  const sequences = log.rows.map((r) => r.key[0]);
  expect(sequences).toEqual([...new Set(sequences)].sort((a, b) => a - b));
  expect(Math.max(0, ...sequences)).toBeLessThan(log.state.next);
  for (const row of log.rows) expect(row.key[1]).toBe(row.entries.length);
  expect(log.state.entries).toBe(log.rows.reduce((n, r) => n + r.entries.length, 0));
  // The log keeps the stored ciphertext, superseded entries too: nothing decrypted is kept.
  for (const row of log.rows) {
    for (const entry of row.entries) {
      if (typeof entry === 'string') continue;
      expect(entry[1]).toMatch(SALTED);
      expect(entry[2]).toMatch(SALTED);
    }
  }
  return { rows: actual, log };
}

const sorted = <T,>(m: Map<string, T>) => [...m.entries()].sort(([a], [b]) => (a < b ? -1 : 1));
const byKey = (a: Partial<PatientDoc>, b: Partial<PatientDoc>) => (a.id! < b.id! ? -1 : 1);

/** The search fields read from the projection (in its order, sorted here) and from the documents. */
async function scanBoth(collection: RxCollection<PatientDoc>) {
  const read = async (fromDocuments: boolean) => {
    const rows: Partial<PatientDoc>[] = [];
    await scanLiveFields(collection, PATIENT_SEARCH_FIELDS, 3, (batch) => {
      expect(batch.length).toBeGreaterThan(0);
      expect(batch.length).toBeLessThanOrEqual(3);
      rows.push(...batch);
    }, { fromDocuments });
    return rows;
  };
  const projection = await read(false);
  // Each live patient exactly once.
  expect(new Set(projection.map((r) => r.id)).size).toBe(projection.length);
  return { projection: projection.sort(byKey), documents: await read(true) };
}

async function expectSameRead(collection: RxCollection<PatientDoc>, label = '') {
  const { projection, documents } = await scanBoth(collection);
  expect(projection, label).toEqual(documents);
  return projection;
}

async function opened(storage: RxStorage<unknown, unknown>): Promise<{ db: ClinicDatabase; name: string }> {
  const name = `proj${++seq}`;
  db = await createClinicDatabase(PASSWORD, { name, baseStorage: storage, multiInstance: false });
  return { db, name };
}

const patient = (i: number, extra: Record<string, unknown> = {}) =>
  samplePatient(id(i), { searchTokens: `اسم ${i}`, phoneLastFour: String(1000 + i), ...(i % 2 ? { clinicFileNumber: `F-${i}` } : {}), ...extra });

const byId = (db: ClinicDatabase, i: number) => db.patients.findOne(id(i)).exec().then((d) => d!);

/** A store with `n` patients (7 deleted) as a program without this log left it; `onCreate` as that program's storage declares its tables. */
async function earlierStore(factory: IDBFactory, n: number, onCreate?: (dexieDb: { version(v: number): { stores(s: Record<string, string>): unknown } }) => void) {
  const plain = getRxStorageDexie({ indexedDB: factory, IDBKeyRange, ...(onCreate ? { onCreate } : {}) } as never) as unknown as RxStorage<unknown, unknown>;
  const name = `proj${++seq}`;
  const before = await createClinicDatabase(PASSWORD, { name, baseStorage: plain, multiInstance: false });
  await before.patients.bulkInsert(Array.from({ length: n }, (_, i) => patient(i)) as never);
  await softDeleteDocument(await byId(before, 7));
  await before.close();
  return name;
}

type Step = [string, (db: ClinicDatabase) => Promise<void>, (rows: Map<string, unknown[]>, log: Log) => void];

describe('the stored projection of the search fields', () => {
  const steps: Step[] = [
    [
      'bulk insert (one row for the whole write)',
      async (db) => void (await db.patients.bulkInsert([1, 2, 3, 4, 5, 6].map((i) => patient(i)) as never)),
      (rows, log) => {
        expect(rows.size).toBe(6);
        expect(log.rows.map((r) => r.entries.length)).toEqual([6]);
      },
    ],
    ['single insert', async (db) => void (await db.patients.insert(patient(7) as never)), (rows) => expect(rows.has(id(7))).toBe(true)],
    [
      'update',
      async (db) => void (await (await byId(db, 3)).incrementalPatch({ searchTokens: 'اسم جديد', clinicFileNumber: 'F-new' })),
      (rows) => expect(rows.get(id(3))?.[3]).toBe('F-new'),
    ],
    [
      'deletion after that update: the newest entry, a tombstone, decides',
      async (db) => void (await softDeleteDocument(await byId(db, 3))),
      (rows, log) => {
        expect(rows.has(id(3))).toBe(false);
        const [newest, ...older] = log.of(3);
        expect(newest).toBe(id(3));
        expect(older.map((e) => (e as unknown[])[3])).toEqual(['F-new', 'F-3']);
      },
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
      (rows, log) => {
        expect(rows.get(id(1))?.[3]).toBe('F-1');
        expect(log.of(1).some((e) => typeof e !== 'string' && e[3] === 'F-other')).toBe(false);
      },
    ],
  ];

  it('holds exactly the live patients after each kind of write, and reads as the documents do', async () => {
    const fresh = freshIndexedDb();
    const { db, name } = await opened(fresh.storage);
    await storedProjectionBuilt(db.patients);
    for (const [label, step, check] of steps) {
      await step(db);
      const { rows, log } = await expectInStep(fresh.factory, name).catch((err: Error) => {
        throw new Error(`after ${label}: ${err.message}`);
      });
      check(rows, log);
      await expectSameRead(db.patients, label);
    }
    const live = (await findLive(db.patients, { sort: [{ id: 'asc' }] }).exec()).map((d) => d.id);
    expect((await scanBoth(db.patients)).projection.map((r) => r.id)).toEqual(live);
  });

  it('is built for a store that lacks it, and built again after a write that did not keep it', async () => {
    const fresh = freshIndexedDb();
    const n = 2500; // more than one build step
    const name = await earlierStore(fresh.factory, n);
    db = await createClinicDatabase(PASSWORD, { name, baseStorage: fresh.storage, multiInstance: false });
    // Until it is complete the search fields are read from the documents.
    expect((await scanBoth(db.patients)).projection).toHaveLength(n - 1);
    await storedProjectionBuilt(db.patients);
    const { rows, log } = await expectInStep(fresh.factory, name);
    expect(rows.size).toBe(n - 1);
    // The build's rows: one per step.
    expect(log.rows.map((r) => r.entries.length)).toEqual([999, 1000, 500]);
    await expectSameRead(db.patients);
    // A write below this storage (a program that does not keep the projection; its time after every
    // write so far) while the store is open: the read notices, reads the documents, and the log is
    // built again.
    await patchStoredRow(fresh.factory, idbName(name), id(12), { clinicFileNumber: 'F-meanwhile', _meta: { lwt: Date.now() + 86_400_000 } });
    expect((await expectSameRead(db.patients)).find((r) => r.id === id(12))?.clinicFileNumber).toBe('F-meanwhile');
    await storedProjectionBuilt(db.patients);
    expect((await expectInStep(fresh.factory, name)).rows.get(id(12))?.[3]).toBe('F-meanwhile');
    await db.close();

    // The same while the store is closed: the next open builds it again.
    await patchStoredRow(fresh.factory, idbName(name), id(11), { clinicFileNumber: 'F-elsewhere', _meta: { lwt: Date.now() + 2 * 86_400_000 } });
    db = await createClinicDatabase(PASSWORD, { name, baseStorage: fresh.storage, multiInstance: false });
    await storedProjectionBuilt(db.patients);
    expect((await expectInStep(fresh.factory, name)).rows.get(id(11))?.[3]).toBe('F-elsewhere');
    expect((await scanBoth(db.patients)).projection.find((r) => r.id === id(11))?.clinicFileNumber).toBe('F-elsewhere');
  });

  it.each([
    ['created with it', false],
    ['given it by a later open', true],
  ])('replaces the earlier build\'s table (a store %s)', async (_label, addedLater) => {
    const fresh = freshIndexedDb();
    const declare = (dexieDb: { version(v: number): { stores(s: Record<string, string>): unknown } }) => void dexieDb.version(1).stores({ [EARLIER_TABLE]: '' });
    const name = await earlierStore(fresh.factory, 40, addedLater ? undefined : declare);
    if (addedLater) {
      const again = await createClinicDatabase(PASSWORD, {
        name,
        baseStorage: getRxStorageDexie({ indexedDB: fresh.factory, IDBKeyRange, onCreate: declare } as never) as unknown as RxStorage<unknown, unknown>,
        multiInstance: false,
      });
      await again.close();
    }
    // The earlier build's table as it kept it: one row per live patient, a complete state row. Wrong
    // rows on purpose (one stale, one deleted patient kept): nothing of it may be read.
    {
      const idb = await openRaw(fresh.factory, idbName(name));
      const tx = idb.transaction(['docs', EARLIER_TABLE], 'readwrite');
      const docs = (await all(tx.objectStore('docs').getAll())) as Record<string, unknown>[];
      const earlier = tx.objectStore(EARLIER_TABLE);
      const newest = docs.reduce((a, d) => Math.max(a, (d._meta as { lwt: number }).lwt), 0);
      for (const d of docs) earlier.put(PATIENT_SEARCH_FIELDS.map((f) => (f === 'clinicFileNumber' ? 'F-stale' : d[f])), d.id as string);
      earlier.put({ complete: true, through: null, newest: { lwt: newest, id: id(7) } }, 0);
      await done(tx);
      idb.close();
    }

    db = await createClinicDatabase(PASSWORD, { name, baseStorage: fresh.storage, multiInstance: false });
    await storedProjectionBuilt(db.patients);
    const { rows } = await expectInStep(fresh.factory, name);
    expect(rows.size).toBe(39);
    expect(rows.get(id(1))?.[3]).toBe('F-1');
    expect((await expectSameRead(db.patients)).find((r) => r.id === id(7))).toBeUndefined();
    // Nothing is left of the earlier table's rows (Dexie deletes the table where it can).
    const idb = await openRaw(fresh.factory, idbName(name));
    try {
      const left = idb.objectStoreNames.contains(EARLIER_TABLE) ? await all(idb.transaction(EARLIER_TABLE).objectStore(EARLIER_TABLE).count()) : 0;
      expect(left).toBe(0);
    } finally {
      idb.close();
    }
  });

  it('keeps the writes that race the build\'s steps', async () => {
    const fresh = freshIndexedDb();
    const n = 3500;
    const name = await earlierStore(fresh.factory, n);
    db = await createClinicDatabase(PASSWORD, { name, baseStorage: fresh.storage, multiInstance: false });
    const patients = db.patients;
    let built = false;
    const building = storedProjectionBuilt(patients).then(() => (built = true));
    // Deletions and updates in the first range and in the last ones, and inserts, one after another
    // until the build is over: some before the step of their range, some after it.
    const writes: ((i: number) => Promise<unknown>)[] = [
      async (i) => softDeleteDocument(await byId(db!, n - 1 - i)),
      async (i) => (await byId(db!, 100 + i)).incrementalPatch({ clinicFileNumber: `F-raced-${i}` }),
      async (i) => patients.insert(patient(10_000 + i) as never),
      async (i) => softDeleteDocument(await byId(db!, 200 + i)),
      async (i) => (await byId(db!, 3000 + i)).incrementalPatch({ searchTokens: `اسم متأخر ${i}` }),
    ];
    let round = 0;
    for (; (!built || round < 2) && round < 90; round++) for (const write of writes) await write(round);
    await building;
    const { rows, log } = await expectInStep(fresh.factory, name);
    // The build's rows (hundreds of entries) have writes' rows (one entry) between them.
    const buildRows = log.rows.filter((r) => r.entries.length > 100).map((r) => r.key[0]);
    expect(buildRows).toHaveLength(4);
    expect(log.rows.some((r) => r.entries.length === 1 && r.key[0] > buildRows[0] && r.key[0] < buildRows[3])).toBe(true);
    expect(built).toBe(true);
    expect(rows.has(id(n - 1))).toBe(false);
    expect(rows.has(id(200))).toBe(false);
    expect(rows.get(id(100))?.[3]).toBe('F-raced-0');
    expect(rows.has(id(10_000 + round - 1))).toBe(true);
    await expectSameRead(patients);
  });

  it('is compacted at the next open once superseded entries far outnumber the live patients, and reads the same', async () => {
    const fresh = freshIndexedDb();
    const { db: first, name } = await opened(fresh.storage);
    await first.patients.bulkInsert(Array.from({ length: 30 }, (_, i) => patient(i)) as never);
    for (const i of [3, 4]) await softDeleteDocument(await byId(first, i));
    await (await byId(first, 5)).incrementalPatch({ clinicFileNumber: 'F-edited' });
    await storedProjectionBuilt(first.patients);
    const before = await expectSameRead(first.patients);
    // Superseded entries older than every row (as years of edits leave them): stale values of live
    // patients, live entries of the deleted ones; the newer entries must win over all of them.
    {
      const idb = await openRaw(fresh.factory, idbName(name));
      const tx = idb.transaction([TABLE], 'readwrite');
      const store = tx.objectStore(TABLE);
      const state = (await all(store.get(STATE_KEY))) as Log['state'];
      const [inserted] = (await all(store.getAll(ROWS))) as unknown[][][];
      expect(inserted).toHaveLength(30);
      const stale: Entry[] = Array.from({ length: 10_100 }, (_, k) => [...inserted[k % 30].slice(0, 3), 'F-stale']);
      store.put(stale, [-1, stale.length]);
      store.put({ ...state, entries: state.entries + stale.length }, STATE_KEY);
      await done(tx);
      idb.close();
    }
    expect(await expectSameRead(first.patients)).toEqual(before);
    await first.close();

    db = await createClinicDatabase(PASSWORD, { name, baseStorage: fresh.storage, multiInstance: false });
    // Still read from the log during the compaction, and written by a write racing it.
    const racing = (await byId(db, 6)).incrementalPatch({ clinicFileNumber: 'F-during' });
    expect((await scanBoth(db.patients)).projection.find((r) => r.id === id(5))?.clinicFileNumber).toBe('F-edited');
    await racing;
    await storedProjectionBuilt(db.patients);
    const { log } = await expectInStep(fresh.factory, name);
    expect(log.rows.some((r) => r.key[0] < 0)).toBe(false);
    expect(log.state.entries).toBeLessThanOrEqual(30);
    const after = await expectSameRead(db.patients);
    expect(after.find((r) => r.id === id(6))?.clinicFileNumber).toBe('F-during');
    expect(after.filter((r) => r.id !== id(6))).toEqual(before.filter((r) => r.id !== id(6)));
  });
});
