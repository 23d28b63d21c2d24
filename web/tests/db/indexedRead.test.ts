// The IndexedDB storage's read by primary keys (fake-indexeddb): the same answer as the Dexie
// storage's own, on the same stored rows.
import { afterEach, describe, expect, it } from 'vitest';
import { fillWithDefaultSettings, randomToken } from 'rxdb';
import type { RxStorage, RxStorageInstance } from 'rxdb';
import { getRxStorageDexie } from 'rxdb/plugins/storage-dexie';
import { IDBFactory, IDBKeyRange } from 'fake-indexeddb';
import { indexedStorage } from '../../src/db/indexedStorage';
import { visitSchema } from '../../src/db/schemas';
import { openStorageInstance, sampleDocs } from './helpers';

type Doc = Record<string, unknown>;
type Instance = RxStorageInstance<Doc, unknown, unknown>;

const toClose: Instance[] = [];
afterEach(async () => {
  while (toClose.length > 0) await toClose.pop()!.close();
});

async function open(storage: RxStorage<unknown, unknown>, databaseName: string): Promise<Instance> {
  const schema = fillWithDefaultSettings({ ...visitSchema, encrypted: [] } as never);
  const instance = await openStorageInstance<Instance>(storage, { databaseName, collectionName: 'visits', schema });
  toClose.push(instance);
  return instance;
}

describe('the IndexedDB storage read by primary keys', () => {
  it.each([
    { what: 'live only', ids: ['v3', 'v1', 'missing', 'v2', 'v1'], withDeleted: false, expected: ['v3', 'v1', 'v1'] },
    { what: 'deleted too', ids: ['v3', 'v1', 'missing', 'v2', 'v1'], withDeleted: true, expected: ['v3', 'v1', 'v2', 'v1'] },
    { what: 'no keys', ids: [], withDeleted: true, expected: [] },
  ])('answers as the Dexie storage does ($what)', async ({ ids, withDeleted, expected }) => {
    const factory = new IDBFactory();
    const name = `read-${randomToken(6)}`;
    const visit = sampleDocs().visits;
    const stored = (doc: Doc): Doc => ({ ...visit, ...doc, _deleted: doc._deleted === true, _attachments: {}, _meta: { lwt: 1000 }, _rev: '1-a' });
    const rows = [{ id: 'v1' }, { id: 'v2', _deleted: true, deletedAt: 5 }, { id: 'v3', medications: [] }].map((d) => ({ document: stored(d) }));
    const ours = await open(indexedStorage({ indexedDB: factory, IDBKeyRange }), name);
    expect((await ours.bulkWrite(rows as never, 'test')).error).toEqual([]);
    const theirs = await open(getRxStorageDexie({ indexedDB: factory, IDBKeyRange }) as never, name);
    const answer = await ours.findDocumentsById(ids, withDeleted);
    expect(answer).toEqual(await theirs.findDocumentsById(ids, withDeleted));
    expect(answer.map((d) => d.id)).toEqual(expected);
  });
});
