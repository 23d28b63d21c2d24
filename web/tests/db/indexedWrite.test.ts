// The IndexedDB storage's own bulk write (fake-indexeddb): the stored form the Dexie storage itself
// gives, conflicts of inserts and of updates reported per row with the stored version, change
// events, an unstorable row failing the whole write, and, through the clinic database with every
// hook, the conflicts, audit rows, hlc stamps and live count of a bulk insert.
import { afterEach, describe, expect, it } from 'vitest';
import { fillWithDefaultSettings, randomToken } from 'rxdb';
import type { RxStorage, RxStorageChangeEvent, RxStorageInstance } from 'rxdb';
import { getRxStorageDexie } from 'rxdb/plugins/storage-dexie';
import { IDBFactory, IDBKeyRange } from 'fake-indexeddb';
import type { ClinicDatabase } from '../../src/db/collections';
import { createClinicDatabase } from '../../src/db/database';
import { countLive } from '../../src/db/access';
import { attachAuditMiddleware, ensureAuditClientId } from '../../src/db/audit';
import { attachHlcMiddleware } from '../../src/db/hlcMiddleware';
import { attachWriteBlock } from '../../src/db/writeBlock';
import { indexedStorage } from '../../src/db/indexedStorage';
import { parseHlc } from '../../src/db/hlc';
import { patientSchema, visitSchema } from '../../src/db/schemas';
import { PASSWORD, freshIndexedDb, readRawRows, samplePatient, sampleDocs } from './helpers';

type Doc = Record<string, unknown>;
type Instance = RxStorageInstance<Doc, unknown, unknown>;

let seq = 0;
const toClose: { close(): Promise<unknown> }[] = [];

afterEach(async () => {
  while (toClose.length > 0) await toClose.pop()!.close();
});

async function instanceOn(storage: RxStorage<unknown, unknown>, schema: object, name: string): Promise<Instance> {
  const instance = (await storage.createStorageInstance({
    databaseInstanceToken: randomToken(10),
    databaseName: name,
    collectionName: 'patients',
    schema: fillWithDefaultSettings({ ...schema, encrypted: [] } as never),
    options: {},
    multiInstance: false,
    devMode: false,
  } as never)) as unknown as Instance;
  toClose.push(instance);
  return instance;
}

const stored = (doc: Doc, rev = '1-a', lwt = 1000): Doc => ({ ...doc, _deleted: doc._deleted === true, _attachments: {}, _meta: { lwt }, _rev: rev });

function events(instance: Instance): RxStorageChangeEvent<Doc>[] {
  const seen: RxStorageChangeEvent<Doc>[] = [];
  instance.changeStream().subscribe((bulk) => seen.push(...bulk.events));
  return seen;
}

describe('the IndexedDB storage bulk write', () => {
  it('stores each document exactly as the Dexie storage does (indexed booleans as "1"/"0", nested values, tombstones)', async () => {
    const factory = new IDBFactory();
    const ours = await instanceOn(indexedStorage({ indexedDB: factory, IDBKeyRange }), visitSchema, `ours${++seq}`);
    const theirs = await instanceOn(getRxStorageDexie({ indexedDB: factory, IDBKeyRange }) as never, visitSchema, `theirs${seq}`);
    const visit = sampleDocs().visits;
    const rows = [
      { document: stored({ ...visit, id: 'v1' }) },
      { document: stored({ ...visit, id: 'v2', followUpDate: 5, medications: [] }) },
      { document: stored({ ...visit, id: 'v3', _deleted: true, deletedAt: 7 }) },
    ];
    expect((await ours.bulkWrite(rows as never, 'test')).error).toEqual([]);
    expect((await theirs.bulkWrite(rows as never, 'test')).error).toEqual([]);
    const raw = async (name: string) => (await readRawRows(factory, `rxdb-dexie-${name}--${visitSchema.version}--patients`)).sort((a, b) => String(a.id).localeCompare(String(b.id)));
    const written = await raw(`ours${seq}`);
    expect(written).toEqual(await raw(`theirs${seq}`));
    expect(written.map((r) => r._deleted)).toEqual(['0', '0', '1']);
  });

  it('reports an insert over a taken key and an update from a stale revision as conflicts with the stored version; writes the rest', async () => {
    const instance = await instanceOn(freshIndexedDb().storage, patientSchema, `c${++seq}`);
    const a = stored(samplePatient('a'), '1-a');
    const b = stored(samplePatient('b'), '1-b');
    await instance.bulkWrite([{ document: a }, { document: b }] as never, 'test');
    const seen = events(instance);
    const response = await instance.bulkWrite(
      [
        { document: stored(samplePatient('a', { fullName: 'again' }), '1-x', 2000) }, // insert over a taken key
        { document: stored(samplePatient('b', { fullName: 'stale' }), '2-x', 2000), previous: stored(samplePatient('b'), '1-old') },
        { document: stored(samplePatient('n'), '1-n', 2000) }, // new
        { document: stored(samplePatient('b', { fullName: 'ok' }), '2-b', 2001), previous: b }, // right revision
      ] as never,
      'test',
    );
    const conflicts = response.error.map((e) => ({ id: e.documentId, status: e.status, inDb: (e as { documentInDb?: Doc }).documentInDb?.fullName }));
    expect(conflicts).toEqual([
      { id: 'a', status: 409, inDb: a.fullName },
      { id: 'b', status: 409, inDb: b.fullName },
    ]);
    const now = await instance.findDocumentsById(['a', 'b', 'n'], true);
    expect(Object.fromEntries(now.map((d) => [d.id, [d.fullName, d._rev]]))).toEqual({ a: [a.fullName, '1-a'], b: ['ok', '2-b'], n: [a.fullName, '1-n'] });
    expect(seen.map((e) => [e.operation, e.documentId])).toEqual([
      ['INSERT', 'n'],
      ['UPDATE', 'b'],
    ]);
  });

  it('an update over a tombstone revives it as an insert event; a deletion is a delete event', async () => {
    const instance = await instanceOn(freshIndexedDb().storage, patientSchema, `t${++seq}`);
    const gone = stored(samplePatient('g', { _deleted: true }), '2-g');
    const live = stored(samplePatient('l'), '1-l');
    await instance.bulkWrite([{ document: gone }, { document: live }] as never, 'test');
    const seen = events(instance);
    await instance.bulkWrite(
      [
        { document: stored(samplePatient('g'), '3-g', 2000), previous: gone },
        { document: stored(samplePatient('l', { _deleted: true }), '2-l', 2000), previous: live },
      ] as never,
      'test',
    );
    expect(seen.map((e) => [e.operation, e.documentId])).toEqual([
      ['INSERT', 'g'],
      ['DELETE', 'l'],
    ]);
  });

  // Read first, added first, and through the library's own write (a development-mode instance).
  it.each([
    ['read', false],
    ['add', false],
    ['read', true],
  ] as const)('writes rows over whatever is stored (%s, development mode %s): the revision after the stored one, no conflict, the events of each case', async (overStored, devMode) => {
    const factory = new IDBFactory();
    const storage = indexedStorage({ indexedDB: factory, IDBKeyRange });
    const instance = devMode
      ? ((await storage.createStorageInstance({
          databaseInstanceToken: randomToken(10),
          databaseName: `over${++seq}`,
          collectionName: 'patients',
          schema: fillWithDefaultSettings({ ...patientSchema, encrypted: [] } as never),
          options: {},
          multiInstance: false,
          devMode: true,
        } as never)) as unknown as Instance)
      : await instanceOn(storage, patientSchema, `over${++seq}`);
    if (devMode) toClose.push(instance);
    const base = samplePatient('x');
    expect((await instance.bulkWrite([{ document: stored({ ...base, id: 'live' }, '2-a') }, { document: stored({ ...base, id: 'gone', _deleted: true }, '3-a') }] as never, 'seed')).error).toEqual([]);
    const seen = events(instance);
    const rows = ['live', 'gone', 'new'].map((id) => ({ document: stored({ ...base, id, fullName: 'من النسخة' }, '1-tok', 2000), overStored }));
    expect((await instance.bulkWrite(rows as never, 'restore')).error).toEqual([]);
    expect(rows.map((r) => r.document._rev)).toEqual(['3-tok', '4-tok', '1-tok']);
    const after = await instance.findDocumentsById(['live', 'gone', 'new'], true);
    expect(after.map((d) => [d.id, d._rev, d._deleted, d.fullName])).toEqual([
      ['live', '3-tok', false, 'من النسخة'],
      ['gone', '4-tok', false, 'من النسخة'],
      ['new', '1-tok', false, 'من النسخة'],
    ]);
    expect(seen.map((e) => [e.documentId, e.operation, (e.previousDocumentData as Doc | undefined)?._rev])).toEqual([
      ['live', 'UPDATE', '2-a'],
      ['gone', 'INSERT', undefined],
      ['new', 'INSERT', undefined],
    ]);
  });

  it('a row IndexedDB cannot store fails the whole write and stores none of it; the store stays usable', async () => {
    const instance = await instanceOn(freshIndexedDb().storage, patientSchema, `f${++seq}`);
    const seen = events(instance);
    const keyless = stored(samplePatient('x'));
    delete keyless.id;
    await expect(instance.bulkWrite([{ document: stored(samplePatient('p')) }, { document: keyless }] as never, 'test')).rejects.toBeTruthy();
    expect(await instance.findDocumentsById(['p'], true)).toEqual([]);
    expect(seen).toEqual([]);
    expect((await instance.bulkWrite([{ document: stored(samplePatient('p')) }] as never, 'test')).error).toEqual([]);
    expect((await instance.findDocumentsById(['p'], true)).map((d) => d.id)).toEqual(['p']);
  });
});

describe('a bulk insert through the clinic database on IndexedDB, every hook attached', () => {
  async function open(): Promise<ClinicDatabase> {
    const db = await createClinicDatabase(PASSWORD, { name: `bw${++seq}`, baseStorage: freshIndexedDb().storage, multiInstance: false });
    toClose.push(db);
    await ensureAuditClientId(db);
    attachAuditMiddleware(db);
    attachHlcMiddleware(db, 'dev-a');
    attachWriteBlock(db);
    return db;
  }

  it('meets an existing id with a conflict naming the stored patient; the others get one audit row each, own hlc stamps and the live count', async () => {
    const db = await open();
    await db.patients.insert(samplePatient('p2', { fullName: 'قديم' }));
    const ids = ['p1', 'p2', 'p3', 'p4'];
    const result = await db.patients.bulkInsert(ids.map((id) => samplePatient(id)));
    expect(result.error.map((e) => [e.documentId, e.status])).toEqual([['p2', 409]]);
    expect((result.error[0] as { documentInDb: Doc }).documentInDb.fullName).toBe('قديم');
    expect(result.success.map((d) => d.primary).sort()).toEqual(['p1', 'p3', 'p4']);

    const audits = (await db.auditLogs.find({ sort: [{ timestamp: 'asc' }] }).exec()).map((d) => d.toJSON());
    expect(audits.map((a) => [a.action, a.entityId]).sort()).toEqual([
      ['create', 'p1'],
      ['create', 'p2'],
      ['create', 'p3'],
      ['create', 'p4'],
    ]); // p2's row is that of its first insert
    const stamps = (await db.patients.findByIds(ids).exec()).values();
    const hlcs = [...stamps].map((d) => d.get('hlc') as string);
    expect(new Set(hlcs).size).toBe(4);
    for (const hlc of hlcs) expect(parseHlc(hlc)?.node).toBe('dev-a');
    expect(await countLive(db.patients).exec()).toBe(4);
  });
});
