// One collection's back-fill step against a hub the test answers: the first page without a cursor,
// the cursor at each page's oldest document, the empty page that completes the collection with its
// hub count as progress, and the low-disk pause (an unknown answer included) and its resumption.
import 'fake-indexeddb/auto';
import { IDBFactory } from 'fake-indexeddb';
import { afterAll, beforeAll, beforeEach, describe, expect, it } from 'vitest';
import type { ClinicDatabase } from '../../../db';
import { installFakeShell, memoryClinicDatabase, type FakeShell } from '../monitors/fakeShell';
import { syncStatus } from '../status/syncStatus';
import { readBackfillState } from './backfillState';
import { clearBackfillCounts } from './counts';
import { backfillStep, LOW_DISK_BYTES, runBackfillLoop } from './step';

const CLINIC = 'mv-BACK-FILL-TEST';
const HUB = 'http://127.0.0.1:4242';
let shell: FakeShell;
let db: ClinicDatabase;

const visit = (i: number) => ({
  id: `v-${String(i).padStart(3, '0')}`, patientId: 'p1', visitDate: i, visitType: 'initial' as const, diagnosis: '', treatment: '', doctorNotes: '',
  clinicId: CLINIC, createdAt: i, updatedAt: 1000 + i, _deleted: false, deletedAt: null, hlc: `${1000 + i}:0:hub`, seq: i + 1,
});
const HISTORY = Array.from({ length: 120 }, (_, i) => visit(i));

function serveHistory(free: number) {
  shell.on('get_free_disk_space', () => free);
  shell.on('lan_sync_get', () => ({ count: HISTORY.length }));
  shell.on('lan_sync_digest', () => ({ digest: '0'.repeat(64), count: 0, range: {} }));
  shell.on('lan_sync_backfill_pull', (args) => {
    const before = args.beforeUpdatedAt === undefined ? Infinity : Number(args.beforeUpdatedAt);
    return { documents: HISTORY.filter((d) => d.updatedAt < before).reverse().slice(0, Number(args.limit)) };
  });
}

const context = () => ({ db, hubBaseUrl: HUB, clinicId: CLINIC, collectionName: 'visits' });

beforeAll(async () => {
  shell = installFakeShell();
  db = await memoryClinicDatabase();
});
afterAll(async () => {
  await db.close();
  shell.uninstall();
});
beforeEach(() => {
  globalThis.indexedDB = new IDBFactory();
  clearBackfillCounts();
  shell.calls.length = 0;
});

describe('backfillStep', () => {
  it('walks newest first in pages of 50 behind the cursor and completes with the hub count as progress', async () => {
    serveHistory(LOW_DISK_BYTES * 4);
    expect(await backfillStep(context())).toEqual({ status: 'continue', written: 50 });
    const firstPull = shell.calls.find((c) => c.cmd === 'lan_sync_backfill_pull')!.args;
    expect(firstPull).not.toHaveProperty('beforeUpdatedAt');
    expect((await readBackfillState()).cursors.visits).toEqual({ updatedAt: 1070, id: 'v-070' });
    expect(await runBackfillLoop(context(), () => Promise.resolve())).toEqual({ status: 'complete' });
    expect((await readBackfillState()).complete.visits).toBe(true);
    expect(await db.visits.count().exec()).toBe(120);
    const stored = await db.visits.findOne('v-005').exec();
    expect(stored?.hlc).toBe('1005:0:hub');
    expect(stored?.toJSON()).not.toHaveProperty('seq');
    expect(syncStatus.getValue().backfillProgress).toEqual({ synced: 120, total: 120 });
    expect(await backfillStep(context())).toEqual({ status: 'already-complete' });
  });

  it.each([400 * 2 ** 20, -1])('free space %i pauses without a pull; enough space resumes and clears the flag', async (free) => {
    serveHistory(free);
    expect(await backfillStep(context())).toEqual({ status: 'paused-low-disk' });
    expect(syncStatus.getValue().backfillPaused).toBe('low-disk');
    expect(shell.calls.some((c) => c.cmd === 'lan_sync_backfill_pull')).toBe(false);
    serveHistory(LOW_DISK_BYTES);
    expect((await backfillStep(context())).status).toBe('continue');
    expect(syncStatus.getValue().backfillPaused).toBeNull();
  });

  it('a page that meets copies stored here counts only the new documents as progress', async () => {
    serveHistory(LOW_DISK_BYTES * 4);
    await db.close();
    db = await memoryClinicDatabase();
    const { seq: _seq, ...held } = HISTORY[110];
    // An older local copy: the merge writes the hub's version over it, which is no new document.
    await db.visits.insert({ ...held, diagnosis: 'older local copy', updatedAt: held.updatedAt - 1, hlc: `${held.updatedAt - 1}:0:local` });
    expect(await runBackfillLoop(context(), () => Promise.resolve())).toEqual({ status: 'complete' });
    expect(await db.visits.count().exec()).toBe(120);
    expect((await db.visits.findOne('v-110').exec())?.diagnosis).toBe('');
    expect(syncStatus.getValue().backfillProgress).toEqual({ synced: 120, total: 120 });
  });

  it('a document the local write refuses is not passed: the walk resumes before it and completes only once it is written', async () => {
    serveHistory(LOW_DISK_BYTES * 4);
    await db.close();
    db = await memoryClinicDatabase();
    const storage = db.visits.storageInstance.originalStorageInstance as unknown as {
      bulkWrite: (rows: { document: { id: string } }[], context: string) => Promise<{ error: unknown[] }>;
    };
    const inner = storage.bulkWrite.bind(storage);
    let refusals = 1;
    storage.bulkWrite = async (rows, context) => {
      const refused = refusals > 0 ? rows.filter((r) => r.document.id === 'v-090') : [];
      refusals -= refused.length;
      const response = await inner(rows.filter((r) => !refused.includes(r)), context);
      return { ...response, error: [...response.error, ...refused.map((r) => ({ isError: true, status: 500, documentId: r.document.id, writeRow: r }))] };
    };
    // The first page (v-119 .. v-070, newest first) holds the refused v-090: the cursor stops
    // at the last document written before it, and the walk ends until the next scan.
    expect(await backfillStep(context())).toEqual({ status: 'write-refused', refused: 1 });
    expect((await readBackfillState()).complete.visits).toBeUndefined();
    expect((await readBackfillState()).cursors.visits).toEqual({ updatedAt: 1091, id: 'v-091' });
    expect(await runBackfillLoop(context(), () => Promise.resolve())).toEqual({ status: 'complete' });
    expect((await db.visits.findOne('v-090').exec())?.hlc).toBe('1090:0:hub');
    expect(await db.visits.count().exec()).toBe(120);
  });
});
