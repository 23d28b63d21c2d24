// The shared access operations on an open clinic database (memory storage, encryption on).
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { ClinicDatabase } from '../../src/db/collections';
import { createClinicDatabase } from '../../src/db/database';
import {
  countLive,
  findLive,
  getIncludingDeleted,
  queryIncludingDeleted,
  softDeleteDocument,
  undeleteDocument,
  upsertIncludingDeleted,
} from '../../src/db/access';
import { schemaMismatch, schemaRole } from '../../src/db/writeBlock';
import { PASSWORD, memoryStorage, samplePatient } from './helpers';

let db: ClinicDatabase;
let seq = 0;

beforeEach(async () => {
  db = await createClinicDatabase(PASSWORD, { name: `access${++seq}`, baseStorage: memoryStorage(), multiInstance: false });
  await db.patients.bulkInsert([samplePatient('live'), samplePatient('gone')]);
  const gone = await db.patients.findOne('gone').exec();
  await softDeleteDocument(gone!);
});

afterEach(async () => {
  schemaMismatch.next(false);
  schemaRole.next('equal');
  await db.close();
  vi.restoreAllMocks();
});

describe('live and including-deleted reads', () => {
  it('hides a deleted document from findLive, countLive and ordinary queries', async () => {
    expect((await findLive(db.patients).exec()).map((d) => d.id)).toEqual(['live']);
    expect(await countLive(db.patients).exec()).toBe(1);
    expect(await countLive(db.patients, { selector: { clinicId: 'mv-ABCD-EFGH-JKMN' } }).exec()).toBe(1);
    expect((await db.patients.find().exec()).map((d) => d.id)).toEqual(['live']);
  });

  it('returns a deleted document from getIncludingDeleted and queryIncludingDeleted, decrypted', async () => {
    const gone = await getIncludingDeleted(db.patients, 'gone');
    expect(gone).toMatchObject({ id: 'gone', _deleted: true, fullName: 'أحمد محمد' });
    expect(await getIncludingDeleted(db.patients, 'nobody')).toBeNull();
    const all = await queryIncludingDeleted(db.patients, { selector: {}, limit: 10 });
    expect(all.map((d) => [d.id, d._deleted]).sort()).toEqual([
      ['gone', true],
      ['live', false],
    ]);
    const one = await queryIncludingDeleted(db.patients, { selector: { _deleted: true }, limit: 1 });
    expect(one.map((d) => d.id)).toEqual(['gone']);
  });

  it('refuses a query without an explicit limit before reading anything', async () => {
    const query = vi.spyOn(db.patients.storageInstance, 'query');
    await expect(queryIncludingDeleted(db.patients, { selector: {} } as never)).rejects.toThrow(
      'queryIncludingDeleted: an explicit limit is required (200K-scale guard) — caller: patients',
    );
    expect(query).not.toHaveBeenCalled();
  });
});

describe('upsertIncludingDeleted', () => {
  it('revives a tombstone in one write without an audit row or a new hlc', async () => {
    const auditsBefore = await db.auditLogs.count().exec();
    const stored = await getIncludingDeleted(db.patients, 'gone');
    const write = vi.spyOn(db.patients.storageInstance, 'bulkWrite');
    const { _rev, _meta, _attachments, ...plain } = stored!;
    void _rev;
    void _meta;
    void _attachments;
    await upsertIncludingDeleted(db.patients, { ...plain, _deleted: false, updatedAt: plain.updatedAt + 1 });
    expect(write).toHaveBeenCalledTimes(1);
    expect(write.mock.calls[0][1]).toBe('undelete');
    const revived = await db.patients.findOne('gone').exec();
    expect(revived?.hlc).toBe(stored!.hlc);
    expect(await db.auditLogs.count().exec()).toBe(auditsBefore);
  });

  it('inserts a document that was never stored and keeps an hlc the caller set', async () => {
    await upsertIncludingDeleted(db.patients, { ...samplePatient('fresh'), hlc: '5:0:dev-z' });
    expect((await getIncludingDeleted(db.patients, 'fresh'))?.hlc).toBe('5:0:dev-z');
  });

  it('reports a storage error for the row with the key and collection', async () => {
    vi.spyOn(db.patients.storageInstance, 'bulkWrite').mockResolvedValue({
      error: [{ status: 409, isError: true, documentId: 'live', writeRow: { document: {} } } as never],
    });
    await expect(upsertIncludingDeleted(db.patients, samplePatient('live'))).rejects.toThrow(
      'upsertIncludingDeleted: bulkWrite failed for id=live in patients',
    );
  });

  it('fails with the write-block error and writes nothing while writes are blocked', async () => {
    schemaMismatch.next(true);
    schemaRole.next('older');
    const write = vi.spyOn(db.patients.storageInstance, 'bulkWrite');
    await expect(upsertIncludingDeleted(db.patients, samplePatient('blocked'))).rejects.toThrow(
      'sync.versionMismatch.writeBlocked',
    );
    expect(write).not.toHaveBeenCalled();
    expect(await getIncludingDeleted(db.patients, 'blocked')).toBeNull();
  });
});

describe('soft delete and undelete', () => {
  it('a soft delete sets updatedAt and deletedAt to one time; an undelete keeps deletedAt and moves updatedAt past it', async () => {
    const live = await db.patients.findOne('live').exec();
    const deleted = await softDeleteDocument(live!);
    expect(deleted.deleted).toBe(true);
    const stored = await getIncludingDeleted(db.patients, 'live');
    expect(stored!.updatedAt).toBe(stored!.deletedAt);
    const undeleted = await undeleteDocument(deleted);
    expect(undeleted.deleted).toBe(false);
    expect(undeleted.deletedAt).toBe(stored!.deletedAt);
    expect(undeleted.updatedAt).toBeGreaterThan(stored!.deletedAt!);
    expect(await countLive(db.patients).exec()).toBe(1);
  });
});
