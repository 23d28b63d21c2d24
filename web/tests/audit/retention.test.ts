// Audit retention on a real clinic database (memory storage) with the cursor in a fake IndexedDB:
// batches, the exact cutoff, the host role at the start and between batches, the watcher's
// dropped triggers, and a refused archive insert that must leave the row where it was.
import 'fake-indexeddb/auto';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { ClinicDatabase } from '../../src/db/collections';
import { createClinicDatabase } from '../../src/db/database';
import {
  AUDIT_RETENTION_CURSOR_KEY,
  AUDIT_RETENTION_WINDOW_MS,
  auditRetentionWatcherRun,
  ensureAuditRetentionWatcherStarted,
  runAuditRetention,
  stopAuditRetentionWatcher,
} from '../../src/lib/audit/retention';
import { clearBackfillState, readBackfillState } from '../../src/lib/keys/bootstrapStore';
import { hostRole, type HostRole } from '../../src/lib/sync';

const setHostRole = (role: HostRole) => {
  if (hostRole.getValue() !== role) hostRole.next(role);
};
import { PASSWORD, memoryStorage } from '../db/helpers';

const NOW = 1_790_000_000_000;
const CUTOFF = NOW - AUDIT_RETENTION_WINDOW_MS;
let db: ClinicDatabase;
let seq = 0;

function row(i: number, timestamp: number) {
  return {
    id: `au-${String(i).padStart(5, '0')}`,
    userId: 'st1',
    action: 'update' as const,
    entityType: 'patient' as const,
    entityId: `p${i}`,
    patientId: null,
    field: 'phone',
    oldValue: 'old',
    newValue: 'new',
    timestamp,
    clinicId: 'mv-ABCD-EFGH-JKMN',
  };
}

async function seed(count: number, timestampOf: (i: number) => number, offset = 0) {
  await db.auditLogs.bulkInsert(Array.from({ length: count }, (_, i) => row(offset + i, timestampOf(i))));
}

const counts = async () => ({ live: await db.auditLogs.count().exec(), archive: await db.auditLogsArchive.count().exec() });
const noYield = () => Promise.resolve();

beforeEach(async () => {
  db = await createClinicDatabase(PASSWORD, { name: `ret${++seq}`, baseStorage: memoryStorage(), multiInstance: false });
  await clearBackfillState();
  setHostRole('hosting');
  vi.spyOn(console, 'info').mockImplementation(() => undefined);
});

afterEach(async () => {
  stopAuditRetentionWatcher();
  setHostRole('offline');
  await db.close();
  vi.restoreAllMocks();
});

describe('runAuditRetention', () => {
  it('moves 2,500 old rows in batches of 1,000, 1,000 and 500 and completes the cursor', async () => {
    await seed(2500, (i) => CUTOFF - 10_000 + i);
    await seed(3, () => NOW - 1000, 9000);
    const progress: number[] = [];
    const result = await runAuditRetention(db, { now: () => NOW, yieldStep: noYield, onProgress: (p) => progress.push(p.current) });
    expect(result).toEqual({ ranMove: true, archived: 2500, batches: 3 });
    expect(progress).toEqual([1000, 2000, 2500]);
    expect(await counts()).toEqual({ live: 3, archive: 2500 });
    const state = await readBackfillState();
    expect(state.cursors[AUDIT_RETENTION_CURSOR_KEY]).toEqual({ updatedAt: CUTOFF - 10_000 + 2499, id: 'au-02499' });
    expect(state.complete[AUDIT_RETENTION_CURSOR_KEY]).toBe(true);
    // moved unchanged, encrypted fields included
    const archived = await db.auditLogsArchive.findOne('au-00007').exec();
    expect(archived?.toJSON()).toMatchObject(row(7, CUTOFF - 10_000 + 7));
  });

  it('keeps a row of exactly the cutoff age', async () => {
    await seed(1, () => CUTOFF);
    await seed(1, () => CUTOFF - 1, 1);
    const result = await runAuditRetention(db, { now: () => NOW, yieldStep: noYield });
    expect(result.archived).toBe(1);
    expect(await db.auditLogs.findOne('au-00000').exec()).not.toBeNull();
    expect(await db.auditLogs.findOne('au-00001').exec()).toBeNull();
  });

  it('does nothing on a device that does not host', async () => {
    await seed(5, () => CUTOFF - 100);
    for (const role of ['offline', 'connecting', 'connected'] as const) {
      setHostRole(role);
      expect(await runAuditRetention(db, { now: () => NOW, yieldStep: noYield })).toEqual({ ranMove: false, archived: 0, batches: 0 });
    }
    expect(await counts()).toEqual({ live: 5, archive: 0 });
  });

  it('stops after the batch in hand when demoted between batches, and resumes from the cursor', async () => {
    await seed(2500, (i) => CUTOFF - 10_000 + i);
    const result = await runAuditRetention(db, {
      now: () => NOW,
      yieldStep: async () => setHostRole('connected'),
    });
    expect(result).toEqual({ ranMove: true, archived: 1000, batches: 1 });
    expect(await counts()).toEqual({ live: 1500, archive: 1000 });
    expect((await readBackfillState()).complete[AUDIT_RETENTION_CURSOR_KEY]).toBeUndefined();

    setHostRole('hosting');
    // a row older than the cursor that arrived meanwhile (by replication) is swept too
    await seed(1, () => CUTOFF - 50_000, 7000);
    const again = await runAuditRetention(db, { now: () => NOW, yieldStep: noYield });
    expect(again.archived).toBe(1501);
    expect(await counts()).toEqual({ live: 0, archive: 2501 });
  });

  it('removes a row the archive already holds, and keeps one the archive refuses', async () => {
    await seed(3, (i) => CUTOFF - 100 + i);
    await db.auditLogsArchive.insert(row(0, CUTOFF - 100));
    db.auditLogsArchive.preInsert((doc: { id: string }) => {
      if (doc.id === 'au-00002') throw new Error('disk full');
    }, false);
    await expect(runAuditRetention(db, { now: () => NOW, batchSize: 2, yieldStep: noYield })).rejects.toThrow();
    expect(await db.auditLogs.findOne('au-00000').exec()).toBeNull();
    expect(await db.auditLogs.findOne('au-00001').exec()).toBeNull();
    expect(await db.auditLogs.findOne('au-00002').exec()).not.toBeNull();
    expect((await db.auditLogsArchive.find().exec()).map((d) => d.id).sort()).toEqual(['au-00000', 'au-00001']);
    expect((await readBackfillState()).cursors[AUDIT_RETENTION_CURSOR_KEY]).toEqual({ updatedAt: CUTOFF - 99, id: 'au-00001' });
  });
});

describe('runAuditRetention removal errors', () => {
  it('keeps a row whose removal failed for the next pass: not counted, the cursor stops before it', async () => {
    await seed(4, (i) => CUTOFF - 100 + i);
    const real = db.auditLogs.bulkRemove.bind(db.auditLogs);
    const spy = vi.spyOn(db.auditLogs, 'bulkRemove').mockImplementationOnce(async (ids) => {
      const list = (ids as string[]).filter((id) => id !== 'au-00001');
      const outcome = await real(list);
      return { ...outcome, error: [{ documentId: 'au-00001', status: 409, isError: true } as never] };
    });
    const first = await runAuditRetention(db, { now: () => NOW, batchSize: 4, yieldStep: noYield });
    expect(first.archived).toBe(3);
    expect(await db.auditLogs.findOne('au-00001').exec()).not.toBeNull();
    expect((await readBackfillState()).cursors[AUDIT_RETENTION_CURSOR_KEY]).toEqual({ updatedAt: CUTOFF - 100, id: 'au-00000' });
    spy.mockRestore();
    const second = await runAuditRetention(db, { now: () => NOW, batchSize: 4, yieldStep: noYield });
    expect(second.archived).toBeGreaterThanOrEqual(1);
    expect(await counts()).toEqual({ live: 0, archive: 4 });
  });

  it('keeps every row of a batch whose bulkRemove threw', async () => {
    await seed(2, (i) => CUTOFF - 100 + i);
    vi.spyOn(db.auditLogs, 'bulkRemove').mockRejectedValueOnce(new Error('storage gone'));
    const first = await runAuditRetention(db, { now: () => NOW, batchSize: 2, yieldStep: noYield });
    expect(first.archived).toBe(0);
    expect(await counts()).toEqual({ live: 2, archive: 2 });
    await runAuditRetention(db, { now: () => NOW, batchSize: 2, yieldStep: noYield });
    expect(await counts()).toEqual({ live: 0, archive: 2 });
  });
});

describe('ensureAuditRetentionWatcherStarted', () => {
  const actions = () =>
    (console.info as unknown as { mock: { calls: unknown[][] } }).mock.calls
      .map((c) => c[1] as { context?: string; action?: string; reason?: string })
      .filter((o) => o?.context === 'audit-retention');

  it('runs when the device is promoted and drops a second trigger while a run is in flight', async () => {
    setHostRole('offline');
    await seed(1500, (i) => Date.now() - AUDIT_RETENTION_WINDOW_MS - 100_000 + i);
    ensureAuditRetentionWatcherStarted(db);
    await auditRetentionWatcherRun();
    expect(actions().some((a) => a.action === 'skip-not-host')).toBe(true);
    expect(await counts()).toEqual({ live: 1500, archive: 0 });

    setHostRole('hosting');
    const run = auditRetentionWatcherRun();
    expect(run).not.toBeNull();
    hostRole.next('hosting'); // published again while the run is in flight: dropped
    expect(actions().some((a) => a.action === 'watcher-run-dropped' && a.reason === 'in-flight')).toBe(true);
    await run;
    expect(await counts()).toEqual({ live: 0, archive: 1500 });
  });

  it('starts once per database and stops the previous database watcher', async () => {
    setHostRole('offline');
    ensureAuditRetentionWatcherStarted(db);
    ensureAuditRetentionWatcherStarted(db);
    await auditRetentionWatcherRun();
    await db.close();
    const other = await createClinicDatabase(PASSWORD, { name: `ret${++seq}`, baseStorage: memoryStorage(), multiInstance: false });
    ensureAuditRetentionWatcherStarted(other);
    await auditRetentionWatcherRun();
    const seen = actions().map((a) => a.action);
    expect(seen.filter((a) => a === 'watcher-started')).toHaveLength(2);
    expect(seen.filter((a) => a === 'watcher-stopped')).toHaveLength(1);
    stopAuditRetentionWatcher();
    db = other;
  });
});
