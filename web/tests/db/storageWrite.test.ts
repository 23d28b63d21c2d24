// Storage-level bulk writes (pulled pages, back-fill, hydration, restore) on an open clinic database
// with every hook attached: stamps kept, no audit rows, tombstones met, the conflict handler asked.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { RxConflictHandler } from 'rxdb';
import type { ClinicDatabase } from '../../src/db/collections';
import { createClinicDatabase } from '../../src/db/database';
import { findLive, getIncludingDeleted, softDeleteDocument } from '../../src/db/access';
import { attachAuditMiddleware, ensureAuditClientId } from '../../src/db/audit';
import { attachHlcMiddleware } from '../../src/db/hlcMiddleware';
import { registerConflictHandlerFactory } from '../../src/db/extensions';
import { STORAGE_WRITE_CHUNK, STORED_PROBE, readsStoredFirst, writeDocumentsAtStorage } from '../../src/db/storageWrite';
import { writesOverStored } from '../../src/db/overStored';
import { WRITE_BLOCKED_ERROR, attachWriteBlock, schemaMismatch, schemaRole } from '../../src/db/writeBlock';
import { PASSWORD, freshIndexedDb, memoryStorage, samplePatient } from './helpers';

const HUB_HLC = '1750000000000:4:dev-hub';
let db: ClinicDatabase;
let seq = 0;
const resolveCalls: unknown[] = [];

// A handler in the shape the sync client's takes: a deletion wins, otherwise the newer updatedAt.
const handler: RxConflictHandler<Record<string, unknown>> = {
  isEqual: (a, b) => JSON.stringify(a) === JSON.stringify(b),
  resolve: async (input) => {
    resolveCalls.push(input);
    const local = input.newDocumentState as Record<string, unknown>;
    const hub = input.realMasterState as Record<string, unknown>;
    if (local._deleted) return local as never;
    return ((hub.updatedAt as number) >= (local.updatedAt as number) ? hub : local) as never;
  },
};

let baseStorage = memoryStorage;

async function open(): Promise<ClinicDatabase> {
  const opened = await createClinicDatabase(PASSWORD, { name: `sw${++seq}`, baseStorage: baseStorage(), multiInstance: false });
  await ensureAuditClientId(opened);
  attachAuditMiddleware(opened);
  attachHlcMiddleware(opened, 'dev-a');
  attachWriteBlock(opened);
  return opened;
}

beforeEach(async () => {
  resolveCalls.length = 0;
  registerConflictHandlerFactory(() => handler as never);
  db = await open();
});

afterEach(async () => {
  registerConflictHandlerFactory(null);
  schemaMismatch.next(false);
  schemaRole.next('equal');
  await db.close();
  vi.restoreAllMocks();
});

const hubPatient = (id: string, extra: Record<string, unknown> = {}) => samplePatient(id, { hlc: HUB_HLC, ...extra });

// Once on the memory storage of the unit tests, once on the IndexedDB storage the program uses.
describe.each([
  ['memory', memoryStorage],
  ['IndexedDB', () => freshIndexedDb().storage],
])('writeDocumentsAtStorage on %s', (_name, storage) => {
  beforeEach(async () => {
    if (baseStorage === storage) return;
    baseStorage = storage;
    await db.close();
    db = await open();
  });

  it('writes new documents as they came: hub stamp and updatedAt kept, no audit row, seen by live queries', async () => {
    const live = findLive(db.patients);
    const seen: number[] = [];
    const sub = live.$.subscribe((docs) => seen.push(docs.length));
    const outcome = await writeDocumentsAtStorage(db.patients, [hubPatient('p1'), hubPatient('p2', { updatedAt: 5 })], {
      context: 'lan-backfill',
      storedVersion: 'merge',
    });
    expect(outcome.written.map((d) => d.id)).toEqual(['p1', 'p2']);
    expect(outcome.errors).toEqual([]);
    const stored = await getIncludingDeleted(db.patients, 'p2');
    expect(stored).toMatchObject({ hlc: HUB_HLC, updatedAt: 5, fullName: 'أحمد محمد', _deleted: false });
    expect(stored!._rev).toMatch(/^1-/);
    expect(await db.auditLogs.count().exec()).toBe(0);
    await vi.waitFor(() => expect(seen.at(-1)).toBe(2));
    sub.unsubscribe();
  });

  it('replace writes the given state over a live and over a deleted stored version', async () => {
    await db.patients.bulkInsert([samplePatient('live'), samplePatient('gone')]);
    await softDeleteDocument((await db.patients.findOne('gone').exec())!);
    // The save's audit row follows the save: wait for all three.
    await vi.waitFor(async () => expect(await db.auditLogs.count().exec()).toBe(3));
    const auditsBefore = 3;
    const outcome = await writeDocumentsAtStorage(
      db.patients,
      [hubPatient('live', { fullName: 'من النسخة' }), hubPatient('gone', { fullName: 'عاد' }), hubPatient('new')],
      { context: 'restore', storedVersion: 'replace' },
    );
    expect(outcome.written.map((d) => d.id)).toEqual(['live', 'gone', 'new']);
    expect(await getIncludingDeleted(db.patients, 'live')).toMatchObject({ fullName: 'من النسخة', hlc: HUB_HLC });
    expect(await getIncludingDeleted(db.patients, 'gone')).toMatchObject({ fullName: 'عاد', _deleted: false });
    expect((await getIncludingDeleted(db.patients, 'gone'))!._rev).toMatch(/^3-/);
    expect(await db.auditLogs.count().exec()).toBe(auditsBefore);
  });

  it('merge asks the conflict handler with the stored state as local, also over a local tombstone', async () => {
    await db.patients.bulkInsert([samplePatient('same'), samplePatient('older'), samplePatient('deleted')]);
    await softDeleteDocument((await db.patients.findOne('deleted').exec())!);
    const sameStored = await getIncludingDeleted(db.patients, 'same');
    const sameHub = { ...sameStored! } as Record<string, unknown>;
    for (const field of ['_rev', '_meta', '_attachments']) delete sameHub[field];

    const outcome = await writeDocumentsAtStorage(
      db.patients,
      [sameHub as never, hubPatient('older', { updatedAt: 1, fullName: 'قديم' }), hubPatient('deleted', { updatedAt: 9e12 })],
      { context: 'lan-hydration', storedVersion: 'merge' },
    );
    expect(outcome.unchanged.sort()).toEqual(['deleted', 'older', 'same']);
    expect(outcome.written).toEqual([]);
    expect(resolveCalls).toHaveLength(2);
    expect(resolveCalls[1]).toMatchObject({ newDocumentState: { id: 'deleted', _deleted: true }, assumedMasterState: undefined });
    expect((resolveCalls[1] as { newDocumentState: object }).newDocumentState).not.toHaveProperty('_rev');
    expect(await getIncludingDeleted(db.patients, 'deleted')).toMatchObject({ _deleted: true });
    expect(await getIncludingDeleted(db.patients, 'older')).toMatchObject({ fullName: 'أحمد محمد' });

    const newer = await writeDocumentsAtStorage(db.patients, [hubPatient('older', { updatedAt: 9e12, fullName: 'أحدث' })], {
      context: 'lan-hydration',
      storedVersion: 'merge',
    });
    expect(newer.written.map((d) => d.fullName)).toEqual(['أحدث']);
    expect(await getIncludingDeleted(db.patients, 'older')).toMatchObject({ fullName: 'أحدث', hlc: HUB_HLC });
  });

  // Between the read of the stored versions and the write (read first), and between a refused
  // insert and the write over what it met (inserts first, after a chunk of new documents).
  it.each([
    ['read first', false],
    ['inserts first', true],
  ])('meets a stored version that changed under the write again (%s)', async (_mode, insertsFirst) => {
    // The caller's decision (here: the incoming document) is made against a version read before the write.
    const incoming = async (_stored: unknown, doc: Record<string, unknown>) => doc;
    if (insertsFirst) await writeDocumentsAtStorage(db.patients, [hubPatient('fresh')], { context: 'restore', storedVersion: incoming });
    await db.patients.insert(samplePatient('busy'));
    const storage = db.patients.storageInstance.originalStorageInstance;
    expect(readsStoredFirst(storage)).toBe(!insertsFirst);
    const original = storage.bulkWrite.bind(storage);
    let calls = 0;
    vi.spyOn(storage, 'bulkWrite').mockImplementation(async (rows, context) => {
      if (context === 'restore') calls++;
      if (context === 'restore' && calls === 1) await (await db.patients.findOne('busy').exec())!.incrementalPatch({ notes: 'بينهما' });
      return original(rows, context);
    });
    const outcome = await writeDocumentsAtStorage(db.patients, [hubPatient('busy', { fullName: 'أخيرا' })], {
      context: 'restore',
      storedVersion: incoming,
    });
    expect(calls).toBe(2);
    expect(outcome.errors).toEqual([]);
    expect(outcome.inserted).toBe(0);
    expect(await getIncludingDeleted(db.patients, 'busy')).toMatchObject({ fullName: 'أخيرا' });
  });

  it('writes each document once over its stored version (a restore over a live clinic)', async () => {
    // Chunks larger than the probe, as restore writes its frames, after a write of new documents.
    const ids = Array.from({ length: 2 * (STORED_PROBE + 20) }, (_, i) => `r${String(i).padStart(3, '0')}`);
    const storage = db.patients.storageInstance.originalStorageInstance;
    const seeded = await writeDocumentsAtStorage(db.patients, ids.map((id) => hubPatient(id)), { context: 'restore', storedVersion: 'replace' });
    expect(seeded.inserted).toBe(ids.length);
    const sent: number[] = [];
    const refusals: number[] = [];
    const original = storage.bulkWrite.bind(storage);
    vi.spyOn(storage, 'bulkWrite').mockImplementation(async (rows, context) => {
      const response = await original(rows, context);
      sent.push(rows.length);
      refusals.push(response.error.length);
      return response;
    });
    const half = ids.length / 2;
    for (const part of [ids.slice(0, half), ids.slice(half)]) {
      const outcome = await writeDocumentsAtStorage(db.patients, part.map((id) => hubPatient(id, { notes: 'من النسخة' })), { context: 'restore', storedVersion: 'replace' });
      expect(outcome).toMatchObject({ inserted: 0, errors: [] });
      expect(outcome.written).toHaveLength(half);
    }
    expect(sent).toEqual([half, half]);
    expect(refusals).toEqual([0, 0]);
    expect(await getIncludingDeleted(db.patients, ids.at(-1)!)).toMatchObject({ notes: 'من النسخة' });
    expect((await getIncludingDeleted(db.patients, ids.at(-1)!))!._rev).toMatch(/^2-/);
  });

  // IndexedDB reads each stored version in the write's own transaction: no read before it, and a
  // version written meanwhile is replaced too (its revision counted on).
  it('replace reads nothing before its write where the storage writes over what is stored', async () => {
    const storage = db.patients.storageInstance.originalStorageInstance;
    const oneCall = writesOverStored(storage);
    expect(oneCall).toBe(baseStorage !== memoryStorage);
    const live = findLive(db.patients);
    const seen: number[] = [];
    const sub = live.$.subscribe((docs) => seen.push(docs.length));
    try {
      // Into an empty store (adds), then over it with new ones among them (reads), then new ones alone again.
      const first = await writeDocumentsAtStorage(db.patients, ['a', 'b'].map((id) => hubPatient(id)), { context: 'restore', storedVersion: 'replace' });
      expect(first.inserted).toBe(2);
      await (await db.patients.findOne('a').exec())!.incrementalPatch({ notes: 'هنا' });
      const reads = vi.spyOn(storage, 'findDocumentsById');
      const writes = vi.spyOn(storage, 'bulkWrite');
      const mixed = await writeDocumentsAtStorage(db.patients, ['a', 'b', 'c'].map((id) => hubPatient(id, { notes: 'من النسخة' })), { context: 'restore', storedVersion: 'replace' });
      expect(mixed).toMatchObject({ inserted: 1, errors: [] });
      const fresh = await writeDocumentsAtStorage(db.patients, ['d', 'b'].map((id) => hubPatient(id, { notes: 'ثانية' })), { context: 'restore', storedVersion: 'replace' });
      expect(fresh).toMatchObject({ inserted: 1, errors: [] });
      if (oneCall) {
        expect(reads).not.toHaveBeenCalled();
        expect(writes).toHaveBeenCalledTimes(2);
      }
      const revs = await Promise.all(['a', 'b', 'c', 'd'].map(async (id) => (await getIncludingDeleted(db.patients, id))!._rev.split('-')[0]));
      expect(revs).toEqual(['3', '3', '1', '1']);
      expect(mixed.written.map((d) => [d.id, (d as { _rev?: string })._rev])).toEqual([['a', undefined], ['b', undefined], ['c', undefined]]);
      expect(await getIncludingDeleted(db.patients, 'b')).toMatchObject({ notes: 'ثانية', hlc: HUB_HLC });
      expect(await db.patients.count().exec()).toBe(4);
      await vi.waitFor(() => expect(seen.at(-1)).toBe(4));
    } finally {
      sub.unsubscribe();
    }
  });

  it('writes new documents without reading their keys once a chunk found none stored (a first sync)', async () => {
    const storage = db.patients.storageInstance.originalStorageInstance;
    const reads = vi.spyOn(storage, 'findDocumentsById');
    for (let page = 0; page < 3; page++) {
      const outcome = await writeDocumentsAtStorage(db.patients, [hubPatient(`n${page}a`), hubPatient(`n${page}b`)], { context: 'lan-pull', storedVersion: 'merge' });
      expect(outcome.inserted).toBe(2);
    }
    // Only the first page, on a storage not written before, reads first.
    expect(reads).toHaveBeenCalledTimes(1);
    // A large chunk of new documents reads the probe's keys alone.
    reads.mockClear();
    const many = Array.from({ length: STORED_PROBE + 30 }, (_, i) => hubPatient(`m${i}`));
    expect((await writeDocumentsAtStorage(db.patients, many, { context: 'lan-pull', storedVersion: 'merge' })).inserted).toBe(many.length);
    expect(reads.mock.calls.map(([keys]) => keys.length)).toEqual([STORED_PROBE]);
    // Pages of stored documents turn it back: the page after a refused one reads first again.
    await writeDocumentsAtStorage(db.patients, [hubPatient('n0a', { updatedAt: 9e12 }), hubPatient('n0b', { updatedAt: 9e12 })], { context: 'lan-pull', storedVersion: 'merge' });
    expect(readsStoredFirst(storage)).toBe(true);
  });

  it('refuses before writing anything while writes are blocked, unless told not to check', async () => {
    schemaMismatch.next(true);
    schemaRole.next('older');
    await expect(
      writeDocumentsAtStorage(db.patients, [hubPatient('p1')], { context: 'restore', storedVersion: 'replace' }),
    ).rejects.toThrow(WRITE_BLOCKED_ERROR);
    expect(await getIncludingDeleted(db.patients, 'p1')).toBeNull();
    await writeDocumentsAtStorage(db.patients, [hubPatient('p1')], {
      context: 'lan-pull',
      storedVersion: 'merge',
      checkWriteBlock: false,
    });
    expect(await getIncludingDeleted(db.patients, 'p1')).not.toBeNull();
  });

  it('writes a long list in pages of STORAGE_WRITE_CHUNK, one storage call each', async () => {
    const storage = db.errorLogs.storageInstance.originalStorageInstance;
    const write = vi.spyOn(storage, 'bulkWrite');
    const rows = Array.from({ length: STORAGE_WRITE_CHUNK + 10 }, (_, i) => ({
      id: `e${i}`,
      timestamp: i,
      level: 'info' as const,
      message: 'm',
      stack: null,
      context: null,
      clinicId: 'c',
    }));
    const outcome = await writeDocumentsAtStorage(db.errorLogs, rows, { context: 'restore', storedVersion: 'replace' });
    expect(write).toHaveBeenCalledTimes(2);
    expect(outcome.written).toHaveLength(rows.length);
    expect(await db.errorLogs.count().exec()).toBe(rows.length);
  });
});
