// The index source gives up its copy of the patients once the page's one worker has them: it then
// keeps counting the live patients from the changes, goes on feeding the attached worker, and a
// later caller gets a new source with a read of its own.
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { createClinicDatabase } from '../../src/db/database';
import { softDeleteDocument, upsertIncludingDeleted, type ClinicDatabase } from '../../src/db';
import { patientIndexSource } from '../../src/lib/search/patientIndexSource';
import { memoryStorage, PASSWORD, samplePatient } from '../db/helpers';

let db: ClinicDatabase;
let seq = 0;

beforeEach(async () => {
  db = await createClinicDatabase(PASSWORD, { name: `release${++seq}`, baseStorage: memoryStorage(), multiInstance: false });
  await db.patients.bulkInsert([samplePatient('p1'), samplePatient('p2'), samplePatient('p3')] as never);
});
afterEach(async () => {
  await db.close();
});

describe('a released patient index source', () => {
  it('counts from the changes, keeps feeding, and is not handed out again', async () => {
    const source = patientIndexSource(db);
    expect(source.release()).toBe(false); // not before the first read is done
    const heard: string[] = [];
    source.feed({ batch: (docs) => heard.push(`batch:${docs.length}`), done: () => heard.push('done'), change: (a, d) => heard.push(`${a}:${d.id}`) });
    await source.ready;
    expect(source.release()).toBe(true);
    expect(source.snapshot()).toEqual([]);
    expect(source.size).toBe(3);
    await db.patients.insert(samplePatient('p4') as never);
    const p1 = (await db.patients.findOne('p1').exec())!;
    await softDeleteDocument(p1);
    const p2 = (await db.patients.findOne('p2').exec())!;
    await p2.incrementalPatch({ fullName: 'اسم جديد' } as never);
    expect(source.size).toBe(3);
    const [deleted] = await db.patients.storageInstance.findDocumentsById(['p1'], true);
    // Undeleted the way recovery does it, straight in storage.
    await upsertIncludingDeleted(db.patients, { ...deleted, _deleted: false, updatedAt: Date.now() });
    expect(source.size).toBe(4);
    expect(heard.slice(0, 2)).toEqual(['batch:3', 'done']);
    expect(heard).toContain('add:p4');
    expect(heard).toContain('remove:p1');
    expect(heard).toContain('replace:p2');
    const next = patientIndexSource(db);
    expect(next).not.toBe(source);
    await next.ready;
    expect(next.snapshot().map((d) => d.id).sort()).toEqual(['p1', 'p2', 'p3', 'p4']);
  });
});
