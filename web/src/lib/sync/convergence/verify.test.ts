// Verification of a range with retries and the probe's verdicts, against a hub digest command the
// test answers (the bytes themselves are checked against the hub in the browser tests).
import { afterAll, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import type { ClinicDatabase } from '../../../db';
import { installFakeShell, memoryClinicDatabase, type FakeShell } from '../monitors/fakeShell';
import { engine } from '../replication/engineState';
import { syncStatus } from '../status/syncStatus';
import { computeLocalDigest } from './digest';
import { PROBE_ROUND_MS, probeStates, startConvergenceProbe, stopConvergenceProbe } from './probe';
import { verifyConvergence } from './verify';

const HUB = 'http://127.0.0.1:4242';
const CLINIC = 'mv-VERI-FY00-TEST';
const EMPTY = computeLocalDigest([]);
const OTHER = 'f'.repeat(64);

let shell: FakeShell;
let db: ClinicDatabase;
let logs: Record<string, unknown>[];

/** The hub answers the given digests in turn (the last one again once they run out). */
function hubDigests(...digests: string[]) {
  let i = 0;
  shell.on('lan_sync_digest', () => ({ digest: digests[Math.min(i++, digests.length - 1)], count: 0, range: {} }));
}

beforeAll(async () => {
  shell = installFakeShell();
  db = await memoryClinicDatabase();
});
afterAll(async () => {
  await db.close();
  shell.uninstall();
});
beforeEach(() => {
  logs = [];
  vi.spyOn(console, 'info').mockImplementation((_p: unknown, fields: unknown) => void logs.push(fields as Record<string, unknown>));
  syncStatus.next({ ...syncStatus.getValue(), digestMismatch: null });
});

const options = () => ({ db, hubBaseUrl: HUB, clinicId: CLINIC, wait: () => Promise.resolve() });
const actions = () => logs.map((l) => l.action);

describe('verifyConvergence', () => {
  it('a mismatch that clears on the second retry logs recovered with attempts 2', async () => {
    hubDigests(OTHER, OTHER, EMPTY);
    await verifyConvergence('visits', { minUpdatedAt: 0, maxUpdatedAt: 10 }, options());
    expect(logs.find((l) => l.action === 'convergence-recovered')).toMatchObject({ collection: 'visits', attempts: 2 });
    expect(syncStatus.getValue().lastDigest).toMatchObject({ collection: 'visits', match: true });
    expect(syncStatus.getValue().digestMismatch).toBeNull();
  });

  it('four mismatches surface {collection, attempts 3}, waiting 1, 2 and 4 s between them', async () => {
    hubDigests(OTHER);
    const waits: number[] = [];
    await verifyConvergence('patients', { minUpdatedAt: 0, maxUpdatedAt: 10 }, { ...options(), wait: async (ms) => void waits.push(ms) });
    expect(waits).toEqual([1000, 2000, 4000]);
    expect(syncStatus.getValue().digestMismatch).toEqual({ collection: 'patients', attempts: 3 });
    hubDigests(EMPTY);
    await verifyConvergence('patients', { minUpdatedAt: 0, maxUpdatedAt: 10 }, options());
    expect(syncStatus.getValue().digestMismatch).toBeNull();
  });

  it('a second request for a busy collection is coalesced and never checks its range', async () => {
    hubDigests(EMPTY);
    const first = verifyConvergence('doctors', { minUpdatedAt: 0, maxUpdatedAt: 10 }, options());
    await verifyConvergence('doctors', { minUpdatedAt: 20, maxUpdatedAt: 30 }, options());
    await first;
    expect(actions()).toContain('verification-coalesced');
    expect(shell.calls.filter((c) => c.cmd === 'lan_sync_digest' && c.args.minUpdatedAt === 20)).toHaveLength(0);
  });
});

describe('convergence probe', () => {
  it('empty on both sides stays unprobed; a match converges; one failure keeps it, the second makes it stale', async () => {
    vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval'] });
    engine.target = { db, hubBaseUrl: HUB, clinicId: CLINIC };
    try {
      hubDigests(EMPTY);
      startConvergenceProbe({ db, hubBaseUrl: HUB, clinicId: CLINIC, collections: ['visits'] });
      const tick = async () => {
        vi.advanceTimersByTime(PROBE_ROUND_MS);
        await vi.waitFor(() => expect(shell.calls.length).toBeGreaterThan(0));
        await new Promise((r) => setTimeout(r, 50));
      };
      await tick();
      expect(probeStates().get('visits')?.verdict).toBe('unprobed');
      const at = Date.now();
      await db.visits.insert({
        id: 'v-now', patientId: 'p1', visitDate: at, visitType: 'initial', diagnosis: '', treatment: '', doctorNotes: '',
        clinicId: CLINIC, createdAt: at, updatedAt: at, _deleted: false, deletedAt: null,
      });
      hubDigests(computeLocalDigest([{ id: 'v-now', updatedAt: at }]));
      await tick();
      expect(probeStates().get('visits')?.verdict).toBe('converged');
      shell.on('lan_sync_digest', () => {
        throw 'Hub digest failed: transport';
      });
      await tick();
      expect(probeStates().get('visits')?.verdict).toBe('converged');
      await tick();
      expect(probeStates().get('visits')?.verdict).toBe('stale');
      expect(syncStatus.getValue().convergence).toBe('stale');
      expect(logs.some((l) => l.action === 'convergence-verdict-changed' && l.to === 'stale')).toBe(true);
    } finally {
      stopConvergenceProbe();
      engine.target = null;
      vi.useRealTimers();
    }
  });
});
