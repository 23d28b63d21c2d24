// The pages of one origin hear each other's document writes through the storage's broadcast; the
// writes of a replication's checkpoint storage (a row per pulled document) are not broadcast, since
// no page reads that storage's change stream. Two instances of one database stand for two pages.
import { afterEach, describe, expect, it } from 'vitest';
import { fillWithDefaultSettings, getRxReplicationMetaInstanceSchema, randomToken } from 'rxdb';
import type { RxJsonSchema, RxStorage, RxStorageInstance } from 'rxdb';
import { patientSchema } from '../../src/db/schemas';
import { freshIndexedDb, openStorageInstance, samplePatient } from '../db/helpers';

type Doc = Record<string, unknown>;
type Instance = RxStorageInstance<Doc, unknown, unknown>;

const toClose: Instance[] = [];
afterEach(async () => {
  while (toClose.length > 0) await toClose.pop()!.close();
});

async function page(storage: RxStorage<unknown, unknown>, databaseName: string, collectionName: string, schema: RxJsonSchema<Doc>): Promise<Instance> {
  const instance = await openStorageInstance<Instance>(storage, { databaseName, collectionName, schema, multiInstance: true });
  toClose.push(instance);
  return instance;
}

function heard(instance: Instance): string[] {
  const ids: string[] = [];
  instance.changeStream().subscribe((bulk) => ids.push(...bulk.events.map((e) => e.documentId)));
  return ids;
}

async function waitFor(ok: () => boolean, timeoutMs = 10_000): Promise<void> {
  const deadline = Date.now() + timeoutMs;
  while (!ok()) {
    if (Date.now() > deadline) throw new Error('timed out');
    await new Promise((r) => setTimeout(r, 10));
  }
}

describe('broadcast of writes to the other pages of the origin', () => {
  it('carries the documents of a collection, not the rows of its checkpoint storage', async () => {
    const { storage } = freshIndexedDb();
    const patients = fillWithDefaultSettings({ ...patientSchema, encrypted: [] } as never) as RxJsonSchema<Doc>;
    const meta = getRxReplicationMetaInstanceSchema(patients as never, false) as unknown as RxJsonSchema<Doc>;
    const db = `broadcast-${randomToken(6)}`;
    const metaName = 'rx-replication-meta-abc';
    const [patientsHere, patientsThere] = [await page(storage, db, 'patients', patients), await page(storage, db, 'patients', patients)];
    const [metaHere, metaThere] = [await page(storage, db, metaName, meta), await page(storage, db, metaName, meta)];
    const patientsHeard = heard(patientsThere);
    const metaHeard = heard(metaThere);

    const row = { id: 'p1|0', itemId: 'p1', isCheckpoint: '0', docData: { id: 'p1' }, _deleted: false, _attachments: {}, _meta: { lwt: 1 }, _rev: '1-a' };
    expect((await metaHere.bulkWrite([{ document: row }] as never, 'replication-down-write-meta')).error).toEqual([]);
    const patient = { ...samplePatient('p1'), _deleted: false, _attachments: {}, _meta: { lwt: 2 }, _rev: '1-b' };
    expect((await patientsHere.bulkWrite([{ document: patient }] as never, 'test')).error).toEqual([]);

    // Both writes go out on the database's one channel in order: once the second is heard, the
    // first would have been too.
    await waitFor(() => patientsHeard.length > 0);
    expect(patientsHeard).toEqual(['p1']);
    expect(metaHeard).toEqual([]);
    // The other page still reads the row from the store itself.
    expect((await metaThere.findDocumentsById(['p1|0'], false)).map((d) => d.itemId)).toEqual(['p1']);
  });
});
