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
import { STORAGE_WRITE_CHUNK, writeDocumentsAtStorage } from '../../src/db/storageWrite';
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

  it('meets a stored version that changed between its two calls again', async () => {
    await db.patients.insert(samplePatient('busy'));
    const storage = db.patients.storageInstance.originalStorageInstance;
    const original = storage.bulkWrite.bind(storage);
    let calls = 0;
    vi.spyOn(storage, 'bulkWrite').mockImplementation(async (rows, context) => {
      if (context === 'restore') calls++;
      if (context === 'restore' && calls === 2) await (await db.patients.findOne('busy').exec())!.incrementalPatch({ notes: 'بينهما' });
      return original(rows, context);
    });
    const outcome = await writeDocumentsAtStorage(db.patients, [hubPatient('busy', { fullName: 'أخيرا' })], {
      context: 'restore',
      storedVersion: 'replace',
    });
    expect(calls).toBe(3);
    expect(outcome.errors).toEqual([]);
    expect(await getIncludingDeleted(db.patients, 'busy')).toMatchObject({ fullName: 'أخيرا' });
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
