// The storage-level indexes that buy nothing: a new store is made without them and its queries are
// served by the others (queryPlan.test.ts lists the screens'); a store made with them by an earlier
// build opens and works as before (it loses them at that open, in a version step of its own:
// retiredIndexes.test.ts).
import { describe, expect, it } from 'vitest';
import { IDBFactory, IDBKeyRange } from 'fake-indexeddb';
import { createClinicDatabase } from '../../src/db/database';
import { countLive, findLive } from '../../src/db/access';
import { indexedStorage } from '../../src/db/indexedStorage';
import type { VisitDoc } from '../../src/db/types';
import { PASSWORD, sampleDocs, samplePatient } from './helpers';

/** The index names of one collection's IndexedDB store. */
async function indexNames(factory: IDBFactory, collection: string): Promise<string[]> {
  const names = (await factory.databases()).map((d) => d.name!).filter((n) => n.endsWith(`--${collection}`));
  expect(names).toHaveLength(1);
  const idb = await new Promise<IDBDatabase>((resolve, reject) => {
    const open = factory.open(names[0]);
    open.onsuccess = () => resolve(open.result);
    open.onerror = () => reject(open.error);
  });
  const out = [...idb.transaction('docs').objectStore('docs').indexNames];
  idb.close();
  return out;
}

const UNUSED: [string, string][] = [
  ['patients', '[_deleted+clinicId+id]'],
  ['visits', '[_deleted+clinicId+id]'],
  ['visits', '[_deleted+clinicId+patientId+id]'],
];

describe('indexes the storage does not keep', () => {
  it('are not made for a new store, whose queries the other indexes serve', async () => {
    const factory = new IDBFactory();
    const db = await createClinicDatabase(PASSWORD, { name: 'dropped0', baseStorage: indexedStorage({ indexedDB: factory, IDBKeyRange }), multiInstance: false });
    await db.patients.bulkInsert([samplePatient('p1'), samplePatient('p2')] as never);
    const visit = (id: string, visitDate: number) => ({ ...sampleDocs().visits, id, patientId: 'p1', visitDate }) as unknown as VisitDoc;
    await db.visits.bulkInsert([visit('v1', 1000), visit('v2', 3000), visit('v3', 2000)] as never);
    const visits = await findLive(db.visits, { selector: { patientId: 'p1' }, sort: [{ visitDate: 'desc' }] } as never).exec();
    expect(visits.map((v) => v.id)).toEqual(['v2', 'v3', 'v1']);
    const byClinic = await findLive(db.visits, { selector: { clinicId: sampleDocs().visits.clinicId } } as never).exec();
    expect(byClinic).toHaveLength(3);
    expect(await countLive(db.patients, { selector: { clinicId: samplePatient('p1').clinicId } } as never).exec()).toBe(2);
    await db.close();
    for (const [collection, index] of UNUSED) expect(await indexNames(factory, collection)).not.toContain(index);
    expect(await indexNames(factory, 'visits')).toEqual(expect.arrayContaining(['[_deleted+patientId+visitDate+id]', '[_deleted+visitDate+id]', '[_meta.lwt+id]']));
  });

  it('leave a store made with them working, every document kept', async () => {
    const factory = new IDBFactory();
    const name = 'dropped1';
    // An earlier build's store: every schema index.
    let db = await createClinicDatabase(PASSWORD, { name, baseStorage: indexedStorage({ indexedDB: factory, IDBKeyRange }, { dropUnusedIndexes: false }), multiInstance: false });
    await db.patients.bulkInsert([samplePatient('p1'), samplePatient('p2')] as never);
    const visit = (id: string, visitDate: number) => ({ ...sampleDocs().visits, id, patientId: 'p1', visitDate }) as unknown as VisitDoc;
    await db.visits.bulkInsert([visit('v1', 1000), visit('v2', 3000), visit('v3', 2000)] as never);
    await db.close();
    for (const [collection, index] of UNUSED) expect(await indexNames(factory, collection)).toContain(index);

    db = await createClinicDatabase(PASSWORD, { name, baseStorage: indexedStorage({ indexedDB: factory, IDBKeyRange }), multiInstance: false });
    for (const [collection, index] of UNUSED) expect(await indexNames(factory, collection)).not.toContain(index);
    expect(await countLive(db.patients).exec()).toBe(2);
    await db.visits.insert(visit('v4', 4000) as never);
    const visits = await findLive(db.visits, { selector: { patientId: 'p1' }, sort: [{ visitDate: 'desc' }] } as never).exec();
    expect(visits.map((v) => v.id)).toEqual(['v4', 'v2', 'v3', 'v1']);
    await db.close();
  });
});
