// The screens' queries on the IndexedDB storage (fake-indexeddb): which index serves each and in
// which direction, that pages walked backwards equal a full sort (ties included), that an index
// over a field a document may lack is only used where the query bounds it, and the kept live count.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { getChangedDocumentsSince, type MangoQuery } from 'rxdb';
import type { ClinicDatabase } from '../../src/db/collections';
import type { AppointmentDoc, VisitDoc } from '../../src/db/types';
import { createClinicDatabase } from '../../src/db/database';
import { countLive, findLive, queryIncludingDeleted, softDeleteDocument, undeleteDocument } from '../../src/db/access';
import { explainQuery } from '../../src/db/indexedStorage';
import { writeDocumentsAtStorage } from '../../src/db/storageWrite';
import { IDBIndex as FDBIndex } from 'fake-indexeddb';
import { PASSWORD, freshIndexedDb, sampleDocs, samplePatient } from './helpers';

let db: ClinicDatabase;
let seq = 0;

beforeEach(async () => {
  db = await createClinicDatabase(PASSWORD, { name: `qp${++seq}`, baseStorage: freshIndexedDb().storage, multiInstance: false });
});

afterEach(async () => {
  await db.close();
  vi.restoreAllMocks();
});

const T = 1_750_000_000_000;
const visit = (id: string, extra: Record<string, unknown>) => ({ ...sampleDocs().visits, id, ...extra }) as unknown as VisitDoc;
const appointment = (id: string, extra: Record<string, unknown>) => ({ ...sampleDocs().appointments, id, ...extra }) as unknown as AppointmentDoc;

// name, collection, query, index, direction, index decides the whole selector, walk gives the order
type Case = [string, 'patients' | 'visits' | 'appointments' | 'auditLogs', MangoQuery<never>, string, 'next' | 'prev', boolean?, boolean?];
const SCREEN_QUERIES: Case[] = [
  ['patients list page', 'patients', { sort: [{ createdAt: 'desc' }], limit: 50, skip: 100 } as never, '_deleted,createdAt,id', 'prev'],
  ['dashboard recent patients', 'patients', { sort: [{ createdAt: 'desc' }], limit: 5 } as never, '_deleted,createdAt,id', 'prev'],
  ['search index read in pages of ids', 'patients', { selector: { id: { $gt: 'p1' } }, sort: [{ id: 'asc' }], limit: 5000 } as never, '_deleted,id', 'next', true],
  ['duplicate back-fill of unhashed patients', 'patients', { selector: { dedupKeyHash: '' }, limit: 200 } as never, '_deleted,dedupKeyHash,id', 'next', true],
  ["an undelete's audit row", 'auditLogs', { selector: { entityType: 'patient', entityId: 'p1', timestamp: { $gte: T } } } as never, '_deleted,entityType,entityId,id', 'next'],
  ['duplicate look-up by blind index', 'patients', { selector: { dedupKeyHash: 'ab12' } } as never, '_deleted,dedupKeyHash,id', 'next'],
  ["a patient's visits", 'visits', { selector: { patientId: 'p1' }, sort: [{ visitDate: 'desc' }] } as never, '_deleted,patientId,visitDate,id', 'prev'],
  ['100 newest visits', 'visits', { sort: [{ createdAt: 'desc' }], limit: 100 } as never, '_deleted,createdAt,id', 'prev'],
  ["today's visits", 'visits', { selector: { visitDate: { $gte: T, $lte: T + 86_399_999 } } } as never, '_deleted,visitDate,id', 'next', true],
  ['next follow-ups', 'visits', { selector: { followUpDate: { $gte: T } }, sort: [{ followUpDate: 'asc' }], limit: 5 } as never, '_deleted,followUpDate,id', 'next', true],
  ['calendar window', 'appointments', { selector: { clinicId: 'c', startTime: { $gte: T, $lt: T + 7 * 86_400_000 } }, sort: [{ startTime: 'asc' }] } as never, '_deleted,startTime,id', 'next'],
  ['reminders', 'appointments', { selector: { status: 'booked', startTime: { $gte: T, $lte: T + 3_600_000 } } } as never, '_deleted,status,startTime,id', 'next', true],
  ["a doctor's day", 'appointments', { selector: { doctorId: 'd1', status: { $ne: 'cancelled' }, startTime: { $gte: T, $lte: T + 86_399_999 } } } as never, '_deleted,doctorId,startTime,id', 'next'],
  // No index leads with clinicId any more (one clinic a database): the doctor's index serves it.
  ["a clinic doctor's day", 'appointments', { selector: { clinicId: 'c', doctorId: 'd1', startTime: { $gte: T, $lte: T + 86_399_999 } } } as never, '_deleted,doctorId,startTime,id', 'next'],
  ['walk-ins of a day', 'appointments', { selector: { isWalkIn: true, startTime: { $gte: T, $lt: T + 86_400_000 } }, sort: [{ queuePosition: 'asc' }] } as never, '_deleted,startTime,id', 'next', false, false],
  ["a patient's appointments, file page", 'appointments', { selector: { patientId: 'p1' }, sort: [{ startTime: 'asc' }] } as never, '_deleted,patientId,startTime,id', 'next'],
  ["a patient's appointments", 'appointments', { selector: { patientId: 'p1' }, sort: [{ startTime: 'desc' }] } as never, '_deleted,patientId,startTime,id', 'prev'],
  ['100 latest appointments', 'appointments', { sort: [{ startTime: 'desc' }], limit: 100 } as never, '_deleted,startTime,id', 'prev'],
];

describe('query plans of the screens', () => {
  it.each(SCREEN_QUERIES)('%s', (_name, collection, query, index, direction, wholeSelector, ordered = true) => {
    const plan = explainQuery(db[collection] as never, query);
    expect(plan.index.join(',')).toBe(index);
    if (query.sort && ordered) {
      expect(plan.direction).toBe(direction);
      expect(plan.orderedBy.length).toBeGreaterThan(0);
    }
    if (wholeSelector) expect(plan.selectorSatisfiedByIndex).toBe(true);
  });

  it('the deleted view walks the deleted patients by updatedAt backwards', () => {
    const plan = explainQuery(
      db.patients,
      { selector: { _deleted: true, updatedAt: { $gte: T } }, sort: [{ updatedAt: 'desc' }, { id: 'asc' }], limit: 50 } as never,
      { includingDeleted: true },
    );
    expect([plan.index.join(','), plan.direction, plan.orderedBy.join(','), plan.sortServed]).toEqual(['_deleted,updatedAt,id', 'prev', 'updatedAt', false]);
  });

  it('walks a $in on the blind index as one small range per value', () => {
    const plan = explainQuery(db.patients, { selector: { dedupKeyHash: { $in: ['ff01', '0a02', 'ff01'] } } } as never);
    expect(plan.index.join(',')).toBe('_deleted,dedupKeyHash,id');
    expect(plan.inValues).toEqual({ position: 1, values: ['0a02', 'ff01'] });
  });

  it('does not use an index over a field a document may lack where the query leaves it open', () => {
    const plan = explainQuery(db.visits, { sort: [{ followUpDate: 'asc' }], limit: 5 } as never);
    expect(plan.index).not.toContain('followUpDate');
  });
});

// Chromium reads backwards with getAllRecords; WebKitGTK has none and takes the key-cursor path.
describe.each([
  ['with getAllRecords', false],
  ['without getAllRecords', true],
])('results walked by index, %s', (_name, withoutRecords) => {
  const proto = FDBIndex.prototype as unknown as { getAllRecords?: unknown };
  const saved = proto.getAllRecords;
  beforeEach(() => {
    if (withoutRecords) delete proto.getAllRecords;
  });
  afterEach(() => {
    proto.getAllRecords = saved;
  });

  it('pages of the patients list, newest first, equal a full sort, ties on createdAt included', async () => {
    const rows = Array.from({ length: 130 }, (_, i) => samplePatient(`p${String(i).padStart(3, '0')}`, { createdAt: T + (i % 7) * 1000 }));
    await db.patients.bulkInsert(rows);
    await softDeleteDocument((await db.patients.findOne('p005').exec())!);
    const live = rows.filter((r) => r.id !== 'p005');
    const records = withoutRecords ? null : vi.spyOn(FDBIndex.prototype as unknown as { getAllRecords: () => unknown }, 'getAllRecords');
    // Newest first (the list), and oldest first with ids descending: both walks leave ties to the
    // sort, so the pages that skip start at the group holding their first row.
    const orders = [
      { sort: [{ createdAt: 'desc' }], expected: [...live].sort((a, b) => b.createdAt - a.createdAt || a.id.localeCompare(b.id)) },
      { sort: [{ createdAt: 'asc' }, { id: 'desc' }], expected: [...live].sort((a, b) => a.createdAt - b.createdAt || b.id.localeCompare(a.id)) },
    ];
    for (const { sort, expected } of orders) {
      const got: string[] = [];
      for (const [skip, limit] of [[0, 50], [50, 50], [100, 20], [120, 5], [125, 10], [135, 5]]) {
        const docs = await findLive(db.patients, { sort: sort as never, skip, limit }).exec();
        got.push(...docs.map((d) => d.id));
      }
      expect(got).toEqual(expected.map((r) => r.id));
    }
    if (records) expect(records.mock.calls.length).toBeGreaterThan(0);
    const [first] = await findLive(db.patients, { sort: [{ createdAt: 'desc' }], limit: 1 }).exec();
    expect(first.fullName).toBe('أحمد محمد');
  });

  it('the deleted view: newest updatedAt first, then id ascending, only recent deletions', async () => {
    const rows = Array.from({ length: 12 }, (_, i) => samplePatient(`d${i}`, { _deleted: true, deletedAt: T, updatedAt: T + (i % 3) }));
    await writeDocumentsAtStorage(db.patients, [...rows, samplePatient('old', { _deleted: true, updatedAt: T - 5 })], {
      context: 'test',
      storedVersion: 'replace',
    });
    const page = (skip: number) =>
      queryIncludingDeleted(db.patients, {
        selector: { _deleted: true, updatedAt: { $gte: T } },
        sort: [{ updatedAt: 'desc' }, { id: 'asc' }],
        skip,
        limit: 5,
      } as never);
    const ids = [...(await page(0)), ...(await page(5)), ...(await page(10))].map((d) => d.id);
    expect(ids).toEqual(['d11', 'd2', 'd5', 'd8', 'd1', 'd10', 'd4', 'd7', 'd0', 'd3', 'd6', 'd9']);
  });

  it('follow-ups: visits without one are skipped, the earliest due come first; counts by visitDate', async () => {
    await db.visits.bulkInsert([
      visit('v1', { followUpDate: null, visitDate: T }),
      visit('v2', { followUpDate: T + 300, visitDate: T + 1 }),
      visit('v3', { followUpDate: T + 100, visitDate: T + 2 }),
      visit('v4', { followUpDate: T - 100, visitDate: T - 86_400_000 }),
      visit('v5', { visitDate: T + 3 }),
    ]);
    const due = await findLive(db.visits, { selector: { followUpDate: { $gte: T } }, sort: [{ followUpDate: 'asc' }], limit: 5 }).exec();
    expect(due.map((d) => d.id)).toEqual(['v3', 'v2']);
    expect(await countLive(db.visits, { selector: { visitDate: { $gte: T, $lte: T + 86_399_999 } } }).exec()).toBe(4);
    const all = await findLive(db.visits, { sort: [{ followUpDate: 'asc' }] }).exec();
    expect(all).toHaveLength(5);
  });

  it('a $in on the blind index finds exactly the holders of those hashes', async () => {
    await db.patients.bulkInsert(
      Array.from({ length: 40 }, (_, i) => samplePatient(`h${i}`, { dedupKeyHash: i.toString(16).padStart(16, '0') })),
    );
    const wanted = ['0000000000000003', '0000000000000027', '000000000000001a', 'ffffffffffffffff'];
    const docs = await findLive(db.patients, { selector: { dedupKeyHash: { $in: wanted } } }).exec();
    expect(docs.map((d) => d.id).sort()).toEqual(['h26', 'h3', 'h39']);
    expect(await countLive(db.patients, { selector: { dedupKeyHash: { $in: wanted } } }).exec()).toBe(3);
  });

  it("a patient's appointments, latest first, leave out walk-ins without a patient", async () => {
    await db.appointments.bulkInsert([
      appointment('a1', { patientId: 'p1', startTime: T }),
      appointment('a2', { patientId: 'p1', startTime: T + 10 }),
      appointment('a3', { patientId: null, startTime: T + 5 }),
      appointment('a4', { patientId: 'p2', startTime: T + 7 }),
    ]);
    const mine = await findLive(db.appointments, { selector: { patientId: 'p1' }, sort: [{ startTime: 'desc' }] }).exec();
    expect(mine.map((d) => d.id)).toEqual(['a2', 'a1']);
    const latest = await findLive(db.appointments, { sort: [{ startTime: 'desc' }], limit: 3 }).exec();
    expect(latest.map((d) => d.id)).toEqual(['a2', 'a4', 'a3']);
  });
});

describe('pages in last-write order', () => {
  it('walk a bulk write whose documents share one write time page by page, deleted ones included, each read once', async () => {
    const patients = Array.from({ length: 130 }, (_, i) => samplePatient(`p${String(i).padStart(3, '0')}`, i % 10 === 0 ? { _deleted: true } : {}));
    await writeDocumentsAtStorage(db.patients, patients as never, { context: 'test', storedVersion: 'replace' });
    await db.patients.insert(samplePatient('later') as never);
    const getAll = vi.spyOn(FDBIndex.prototype, 'getAll');
    const seen: string[] = [];
    const deleted: string[] = [];
    let checkpoint: { id: string; lwt: number } | undefined;
    for (;;) {
      const page = await getChangedDocumentsSince(db.patients.storageInstance as never, 50, checkpoint as never);
      if (page.documents.length === 0) break;
      for (const d of page.documents as unknown as { id: string; _deleted: boolean }[]) (d._deleted ? deleted : seen).push(d.id);
      checkpoint = page.checkpoint as never;
    }
    expect([...seen, ...deleted].sort()).toEqual([...patients.map((p) => p.id), 'later'].sort());
    expect(seen[seen.length - 1]).toBe('later');
    expect(deleted).toHaveLength(13);
    // Four pages (50, 50, 31, none), one index read each: nothing before the checkpoint is read again.
    expect(getAll.mock.calls.map((c) => c[1])).toEqual([50, 50, 50, 50]);
    expect((await getChangedDocumentsSince(db.patients.storageInstance as never, 10, checkpoint as never)).documents).toEqual([]);
  });
});

describe('the kept live count', () => {
  it('follows inserts, soft deletes, undeletes and storage-level writes', async () => {
    const count = () => countLive(db.patients).exec();
    expect(await count()).toBe(0);
    await db.patients.bulkInsert([samplePatient('a'), samplePatient('b'), samplePatient('c')]);
    expect(await count()).toBe(3);
    const b = (await db.patients.findOne('b').exec())!;
    await softDeleteDocument(b);
    expect(await count()).toBe(2);
    await undeleteDocument(b);
    expect(await count()).toBe(3);
    await writeDocumentsAtStorage(
      db.patients,
      [samplePatient('d'), samplePatient('e', { _deleted: true }), samplePatient('a', { _deleted: true })],
      { context: 'test', storedVersion: 'replace' },
    );
    const live = await db.patients.storageInstance.query({
      query: { selector: { _deleted: { $eq: false } }, sort: [{ id: 'asc' }], skip: 0 },
      queryPlan: undefined as never,
    } as never);
    expect(await count()).toBe(live.documents.length);
    expect(await countLive(db.patients, { selector: { clinicId: 'mv-ABCD-EFGH-JKMN' } }).exec()).toBe(live.documents.length);
  });
});

describe('the kept live count across starts', () => {
  it('is saved beside the newest write and taken back without a count; a store changed since is counted', async () => {
    const saved = new Map<string, string>();
    vi.stubGlobal('localStorage', {
      getItem: (k: string) => saved.get(k) ?? null,
      setItem: (k: string, v: string) => void saved.set(k, String(v)),
      removeItem: (k: string) => void saved.delete(k),
    });
    await db.close(); // one clinic database open at a time
    try {
      const { storage } = freshIndexedDb();
      const open = () => createClinicDatabase(PASSWORD, { name: 'kept', baseStorage: storage, multiInstance: false });
      let first = await open();
      const version = first.patients.schema.version;
      await first.patients.bulkInsert([samplePatient('a'), samplePatient('b'), samplePatient('c')]);
      expect(await countLive(first.patients).exec()).toBe(3);
      await first.close();
      // Kept per schema version: a migration's read of the old version's store keeps its own.
      const key = [...saved.keys()].find((k) => k.endsWith(`:patients:${version}`))!;
      expect(JSON.parse(saved.get(key)!).count).toBe(3);

      const counts = vi.spyOn(FDBIndex.prototype, 'count');
      first = await open();
      expect(await countLive(first.patients).exec()).toBe(3);
      expect(counts).not.toHaveBeenCalled();
      await softDeleteDocument((await first.patients.findOne('b').exec())!);
      expect(await countLive(first.patients).exec()).toBe(2);
      await first.close();

      // A saved count whose newest write is not the store's (a write that never saved) is not used.
      const stale = JSON.parse(saved.get(key)!);
      saved.set(key, JSON.stringify({ count: 7, checkpoint: { ...stale.checkpoint, lwt: stale.checkpoint.lwt - 1 } }));
      first = await open();
      expect(await countLive(first.patients).exec()).toBe(2);
      expect(counts).toHaveBeenCalled();
      await first.remove();
      expect(saved.has(key)).toBe(false);
    } finally {
      vi.unstubAllGlobals();
    }
  });
});

describe('the kept live count across two pages of one origin', () => {
  it("another instance's writes drop the kept value, and the next count is right again", async () => {
    const { factory } = freshIndexedDb();
    const { indexedStorage } = await import('../../src/db/indexedStorage');
    const { fillWithDefaultSettings } = await import('rxdb');
    const { patientSchema } = await import('../../src/db/schemas');
    const { IDBKeyRange } = await import('fake-indexeddb');
    const storage = indexedStorage({ indexedDB: factory, IDBKeyRange });
    const params = (token: string) =>
      ({
        databaseName: 'two-pages',
        collectionName: 'patients',
        schema: fillWithDefaultSettings({ ...patientSchema, encrypted: [] } as never),
        options: {},
        multiInstance: true,
        databaseInstanceToken: token,
        devMode: false,
      }) as never;
    const a = await storage.createStorageInstance(params('page-a'));
    const b = await storage.createStorageInstance(params('page-b'));
    const live = { query: { selector: { _deleted: { $eq: false } }, sort: [{ id: 'asc' }], skip: 0 }, queryPlan: undefined } as never;
    const row = (id: string) => ({ ...samplePatient(id), _deleted: false, _attachments: {}, _meta: { lwt: Date.now() }, _rev: '1-a' }) as never;
    await vi.waitFor(async () => expect((await b.count(live)).count).toBe(0));
    await a.bulkWrite([{ document: row('x') }, { document: row('y') }], 'test');
    expect((await a.count(live)).count).toBe(2);
    await vi.waitFor(async () => expect((await b.count(live)).count).toBe(2));
    await b.bulkWrite([{ document: row('z') }], 'test');
    await vi.waitFor(async () => expect((await a.count(live)).count).toBe(3));
    expect((await b.count(live)).count).toBe(3);
    await a.close();
    await b.close();
  });
});
