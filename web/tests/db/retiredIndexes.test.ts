// The indexes the IndexedDB storage no longer keeps (fake-indexeddb): no query of the program would
// walk one of them even were it there, a new store is made without them, and a store written before
// loses them at its next open with every document still readable and every query answered.
import { afterEach, describe, expect, it } from 'vitest';
import { IDBKeyRange } from 'fake-indexeddb';
import { fillWithDefaultSettings, getRxReplicationMetaInstanceSchema, normalizeMangoQuery, prepareQuery, type MangoQuery, type RxJsonSchema } from 'rxdb';
import { getRxStorageDexie } from 'rxdb/plugins/storage-dexie';
import { CLINIC_SCHEMAS, underlyingDatabaseName, type ClinicDatabase } from '../../src/db/collections';
import { createClinicDatabase } from '../../src/db/database';
import { countLive, findLive, getIncludingDeleted } from '../../src/db/access';
import { REPLICATION_META_PREFIX, withFieldEncryption } from '../../src/db/storage';
import { withStorageIndexes } from '../../src/db/indexedStorage';
import { planClinicQuery } from '../../src/db/queryPlan';
import { STORAGE_INDEXES } from '../../src/db/storageIndexes';
import { deleteStoredIndexes, retiredIndexesOf, storedIndexName } from '../../src/db/retiredIndexes';
import { PASSWORD, freshIndexedDb, sampleDocs, samplePatient } from './helpers';

type Collection = 'patients' | 'visits' | 'appointments' | 'auditLogs';
const T = 1_750_000_000_000;

// The program's queries of the collections that retire indexes (their selectors and orders as the
// screens, the sync, restore, export and import write them).
const QUERIES: [string, Collection, MangoQuery<never>][] = [
  ['patients list page', 'patients', { sort: [{ createdAt: 'desc' }], skip: 50, limit: 50 } as never],
  ['patients by id', 'patients', { selector: { id: { $in: ['p1', 'p2'] } } } as never],
  ['patients born in a year', 'patients', { selector: { yearOfBirth: 1980 }, limit: 20 } as never],
  ['export page of patients', 'patients', { selector: { id: { $gt: 'p1' } }, sort: [{ id: 'asc' }], limit: 500 } as never],
  ['duplicate keys', 'patients', { selector: { dedupKeyHash: { $in: ['ab', 'cd'] } } } as never],
  ['duplicate back-fill', 'patients', { selector: { dedupKeyHash: '' }, limit: 200 } as never],
  ["an import session's patients", 'patients', { selector: { importSessionId: 's1' } } as never],
  ["a patient's visits", 'visits', { selector: { patientId: 'p1' }, sort: [{ visitDate: 'desc' }] } as never],
  ["export page of patients' visits", 'visits', { selector: { patientId: { $gte: 'p1', $lte: 'p9' } }, sort: [{ patientId: 'asc' }, { visitDate: 'asc' }], limit: 5000 } as never],
  ["removed patients' visits (restore)", 'visits', { selector: { patientId: { $in: ['p1', 'p2'] } } } as never],
  ["today's visits", 'visits', { selector: { visitDate: { $gte: T, $lte: T + 86_399_999 } } } as never],
  ['100 newest visits', 'visits', { sort: [{ createdAt: 'desc' }], limit: 100 } as never],
  ['next follow-ups', 'visits', { selector: { followUpDate: { $gte: T } }, sort: [{ followUpDate: 'asc' }], limit: 5 } as never],
  ['calendar window', 'appointments', { selector: { startTime: { $gte: T, $lt: T + 7 * 86_400_000 } }, sort: [{ startTime: 'asc' }] } as never],
  ["a doctor's window", 'appointments', { selector: { doctorId: 'd1', startTime: { $gte: T, $lt: T + 86_400_000 } }, sort: [{ startTime: 'asc' }] } as never],
  ['booking conflicts', 'appointments', { selector: { doctorId: 'd1', startTime: { $gt: T - 86_400_000, $lt: T } }, sort: [{ startTime: 'asc' }] } as never],
  ['booked in a window (reminders)', 'appointments', { selector: { status: 'booked', startTime: { $gte: T, $lte: T + 3_600_000 } }, sort: [{ startTime: 'asc' }] } as never],
  ["today's list (dashboard)", 'appointments', { selector: { startTime: { $gte: T, $lte: T + 86_399_999 }, status: { $ne: 'cancelled' } }, sort: [{ startTime: 'asc' }] } as never],
  ['walk-ins of a day', 'appointments', { selector: { startTime: { $gte: T, $lt: T + 86_400_000 }, isWalkIn: true }, sort: [{ startTime: 'asc' }] } as never],
  ["a patient's appointments", 'appointments', { selector: { patientId: 'p1' }, sort: [{ startTime: 'desc' }] } as never],
  ['100 latest appointments', 'appointments', { sort: [{ startTime: 'desc' }], limit: 100 } as never],
  ['audit retention page', 'auditLogs', { selector: { timestamp: { $lt: T } }, sort: [{ timestamp: 'asc' }, { id: 'asc' }], limit: 500 } as never],
  ["a record's audit rows", 'auditLogs', { selector: { entityType: 'patient', entityId: 'p1', timestamp: { $gte: T } } } as never],
];
// Queries without an order of their own, whose order came from the schema's first index, which the
// store no longer keeps: they walk another kept index and sort what they select.
const WALKS_ANOTHER = new Set(['patients born in a year']);
// The sync's digest reads each replicated collection by updatedAt, deleted documents included.
const DIGEST: [string, Collection, MangoQuery<never>][] = (['patients', 'visits', 'appointments'] as const).flatMap((c) =>
  [false, true].map((deleted) => [`digest of ${c}`, c, { selector: { _deleted: deleted, updatedAt: { $gte: T, $lte: T + 1 } } } as never] as [string, Collection, MangoQuery<never>]),
);

/** The storage's schema as it was with every index: the library's and the storage-level ones. */
function everyIndex(collection: Collection): { schema: RxJsonSchema<never>; sparse: Set<string> } {
  const filled = fillWithDefaultSettings(CLINIC_SCHEMAS[collection] as never) as RxJsonSchema<never>;
  const { sparse } = withStorageIndexes(collection, filled as never);
  const indexes = [...(filled.indexes ?? []), ...(STORAGE_INDEXES[collection] ?? []).map((i) => [...i])];
  return { schema: { ...filled, indexes } as RxJsonSchema<never>, sparse };
}

const retired = (collection: Collection) => new Set(retiredIndexesOf(collection).map((fields) => fields.join(',')));

let db: ClinicDatabase | null = null;
afterEach(async () => {
  await db?.close();
  db = null;
});

describe('retired indexes', () => {
  // Normalised as the collections do, with their schema (whose first index gives a query without an
  // order its order), then planned by the storage over every index and over those it keeps.
  it.each([...QUERIES, ...DIGEST])('%s walks an index the store keeps, the one it walked with every index there', (_name, collection, query) => {
    const live = !(query.selector !== undefined && '_deleted' in query.selector);
    const filled = fillWithDefaultSettings(CLINIC_SCHEMAS[collection] as never) as RxJsonSchema<never>;
    const normalized = normalizeMangoQuery(filled, (live ? { ...query, selector: { ...query.selector, _deleted: false } } : query) as never) as never;
    const every = everyIndex(collection);
    const before = planClinicQuery(every.schema as never, normalized, every.sparse);
    expect(retired(collection).has(before.index.join(','))).toBe(WALKS_ANOTHER.has(_name));
    const kept = withStorageIndexes(collection, filled as never);
    const now = planClinicQuery(kept.schema, normalized, kept.sparse);
    expect(retired(collection).has(now.index.join(','))).toBe(false);
    if (WALKS_ANOTHER.has(_name)) return;
    expect(now.index).toEqual(before.index);
    expect(now.orderedBy).toEqual(before.orderedBy);
  });

  it('a new store is made without them; a store written with every index loses them at its next open', async () => {
    const { factory, storage } = freshIndexedDb();
    const name = 'ri_existing';
    const docs = sampleDocs();
    const collections: Collection[] = ['patients', 'visits', 'appointments', 'auditLogs'];
    const storeIndexes = (collection: Collection) =>
      new Promise<string[]>((resolve, reject) => {
        const open = factory.open(underlyingDatabaseName(name, CLINIC_SCHEMAS[collection].version, collection));
        open.onerror = () => reject(open.error);
        open.onsuccess = () => {
          const names = [...open.result.transaction('docs').objectStore('docs').indexNames];
          open.result.close();
          resolve(names);
        };
      });
    // As a build before this one stored them: the database library's own IndexedDB storage keeps every index.
    const earlier = await createClinicDatabase(PASSWORD, {
      name,
      baseStorage: withFieldEncryption(getRxStorageDexie({ indexedDB: factory, IDBKeyRange }) as never),
      multiInstance: false,
    });
    await earlier.patients.insert(samplePatient('p1'));
    await earlier.visits.insert({ ...docs.visits, id: 'v1', patientId: 'p1' } as never);
    await earlier.appointments.insert({ ...docs.appointments, id: 'a1', patientId: 'p1' } as never);
    await earlier.auditLogs.insert({ ...docs.auditLogs, id: 'l1' } as never);
    await earlier.close();
    for (const collection of collections) {
      const names = await storeIndexes(collection);
      for (const fields of retiredIndexesOf(collection)) expect(names).toContain(storedIndexName(fields));
    }

    db = await createClinicDatabase(PASSWORD, { name, baseStorage: storage, multiInstance: false });
    for (const collection of collections) {
      const names = await storeIndexes(collection);
      for (const fields of retiredIndexesOf(collection)) expect(names).not.toContain(storedIndexName(fields));
      // Kept ones stay, and the storage's own are added.
      expect(names).toContain('[_meta.lwt+id]');
      for (const fields of STORAGE_INDEXES[collection] ?? []) expect(names).toContain(storedIndexName(fields));
    }
    expect((await db.patients.findOne('p1').exec())!.fullName).toBe(samplePatient('p1').fullName);
    expect((await findLive(db.visits, { selector: { patientId: 'p1' }, sort: [{ visitDate: 'desc' }] }).exec()).map((d) => d.id)).toEqual(['v1']);
    expect((await findLive(db.appointments, { selector: { patientId: 'p1' }, sort: [{ startTime: 'desc' }] }).exec()).map((d) => d.id)).toEqual(['a1']);
    expect(await countLive(db.auditLogs).exec()).toBe(1);
    await db.visits.insert({ ...docs.visits, id: 'v2', patientId: 'p1' } as never);
    expect(await countLive(db.visits).exec()).toBe(2);
    // The tombstones' clean-up reads by last-write time without the index of its own.
    await (await db.visits.findOne('v2').exec())!.remove();
    expect(await getIncludingDeleted(db.visits, 'v2')).toMatchObject({ _deleted: true });
    await db.visits.storageInstance.cleanup(0);
    expect(await getIncludingDeleted(db.visits, 'v2')).toBeNull();
    expect(await getIncludingDeleted(db.visits, 'v1')).toMatchObject({ _deleted: false });
    await db.close();

    // A store made now never had them.
    const fresh = freshIndexedDb();
    db = await createClinicDatabase(PASSWORD, { name: 'ri_new', baseStorage: fresh.storage, multiInstance: false });
    await db.patients.insert(samplePatient('p1'));
    for (const collection of collections) {
      const open = await new Promise<IDBDatabase>((resolve, reject) => {
        const request = fresh.factory.open(underlyingDatabaseName('ri_new', CLINIC_SCHEMAS[collection].version, collection));
        request.onerror = () => reject(request.error);
        request.onsuccess = () => resolve(request.result);
      });
      const names = [...open.transaction('docs').objectStore('docs').indexNames];
      open.close();
      for (const fields of retiredIndexesOf(collection)) expect(names).not.toContain(storedIndexName(fields));
    }
  });

  it("a replication's storage keeps no _meta.lwt index of its own; its newest row, copies and clean-up read [_meta.lwt, id]", async () => {
    const { factory, storage } = freshIndexedDb();
    db = await createClinicDatabase(PASSWORD, { name: 'ri_meta', baseStorage: storage, multiInstance: false });
    const schema = fillWithDefaultSettings(getRxReplicationMetaInstanceSchema(db.patients.schema.jsonSchema as never, false) as never) as RxJsonSchema<never>;
    const open = (collectionName: string) =>
      db!.storage.createStorageInstance({ databaseName: db!.name, collectionName, databaseInstanceToken: db!.token, multiInstance: false, options: {}, schema: schema as never, devMode: false });
    const row = (itemId: string, lwt: number, deleted = false) => ({ document: { id: `${itemId}|0`, itemId, isCheckpoint: '0', itemData: {}, _deleted: deleted, _rev: `1-${db!.token}`, _attachments: {}, _meta: { lwt } } as never });
    const itemIds = (docs: readonly unknown[]) => docs.map((d) => (d as { itemId: string }).itemId);
    const name = `${REPLICATION_META_PREFIX}ri-test`;
    const meta = await open(name);
    expect((await meta.bulkWrite([row('a', 1000), row('b', 3000), row('c', 2000, true)], 'test')).error).toEqual([]);
    const indexNames = await new Promise<string[]>((resolve, reject) => {
      const request = factory.open(underlyingDatabaseName(db!.name, schema.version, name));
      request.onerror = () => reject(request.error);
      request.onsuccess = () => {
        const names = [...request.result.transaction('docs').objectStore('docs').indexNames];
        request.result.close();
        resolve(names);
      };
    });
    expect(indexNames).not.toContain('_meta.lwt');
    expect(indexNames).toContain('[_meta.lwt+id]');
    const newest = await meta.query(prepareQuery(schema as never, normalizeMangoQuery(schema as never, { selector: {}, sort: [{ '_meta.lwt': 'desc' }], limit: 1 } as never)));
    expect(itemIds(newest.documents)).toEqual(['b']);
    const changed = await meta.getChangedDocumentsSince!(10, { id: '', lwt: 1500 } as never);
    expect(itemIds(changed.documents)).toEqual(['c', 'b']);
    await meta.cleanup(0);
    expect(itemIds(await meta.findDocumentsById(['a|0', 'b|0', 'c|0'], true))).toEqual(['a', 'b']);
    await meta.close();
  });

  it('leaves a database that does not exist uncreated', async () => {
    const { factory } = freshIndexedDb();
    expect(await deleteStoredIndexes(factory, 'no-such-database', ['_meta.lwt'])).toEqual([]);
    expect((await factory.databases()).map((d) => d.name)).not.toContain('no-such-database');
  });
});
