// Pull backpressure: the engine's real replication of patients from a fake hub into a database whose
// writes of pulled documents are slow never asks for a page while more than the bound of pulled
// documents is unwritten, and still stores everything; a teardown releases a waiting pull at once;
// a writer that never catches up is passed after the timeout (logged once); a live page is asked
// for without any wait; a first pass that ends before its pages are written is compared once they
// are, and not at all when the sync is torn down first.
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import type { RxCollection, RxStorage } from 'rxdb';
import { getRxStorageMemory } from 'rxdb/plugins/storage-memory';
import { createClinicDatabase } from '../../../db/database';
import type { ClinicDatabase } from '../../../db';
import { installFakeShell, type FakeShell } from '../monitors/fakeShell';
import { limits, PullBackpressure } from './backpressure';
import { cancelLanSync, startLanSync } from './engine';
import { engine } from './engineState';
import { makePullHandler } from './handlers';
import { verifyConvergence } from '../convergence/verify';
import { PulledWriteGuard } from './writeGuard';

vi.mock('../monitors/hubMonitors', async (importOriginal) => ({
  ...(await importOriginal<Record<string, unknown>>()),
  startHubMonitors: vi.fn(),
}));
vi.mock('../convergence/probe', async (importOriginal) => ({
  ...(await importOriginal<Record<string, unknown>>()),
  startConvergenceProbe: vi.fn(),
}));
vi.mock('../convergence/verify', async (importOriginal) => ({
  ...(await importOriginal<Record<string, unknown>>()),
  verifyConvergence: vi.fn(async () => undefined),
}));

const CLINIC = 'mv-BACK-PRES-TEST';
const HUB = 'http://127.0.0.1:4242';
const HUB_PATIENTS = 300;
const BOUND = 40;

/** Downstream writes into the patients collection wait `delayMs` each; the test counts what they stored. */
const writer = { delayMs: 0, written: 0 };

function slowPatientWrites(base: RxStorage<unknown, unknown>): RxStorage<unknown, unknown> {
  return {
    ...base,
    async createStorageInstance(params) {
      const instance = await base.createStorageInstance(params);
      if (params.collectionName !== 'patients') return instance;
      const bulkWrite = instance.bulkWrite.bind(instance);
      instance.bulkWrite = async (rows, context) => {
        if (!context.startsWith('replication-downstream')) return bulkWrite(rows, context);
        await new Promise((resolve) => setTimeout(resolve, writer.delayMs));
        const result = await bulkWrite(rows, context);
        writer.written += rows.length;
        return result;
      };
      return instance;
    },
  };
}

function patient(i: number) {
  const now = 1_700_000_000_000;
  return {
    id: `p-${String(i).padStart(5, '0')}`, clinicId: CLINIC, fullName: `مريض ${i}`, fatherName: 'محمد', motherName: 'فاطمة',
    phone: '0940000000', yearOfBirth: 1980, gender: 'male', address: 'دمشق', chronicConditions: [], allergies: [], notes: '',
    importSessionId: '', searchTokens: `مريض ${i}`, phoneLastFour: '0000', dedupKeyHash: '', _deleted: false, deletedAt: null,
    createdAt: now, updatedAt: now + i, hlc: `${now}:${i}:hub`, seq: i + 1,
  };
}

let shell: FakeShell;
let db: ClinicDatabase;
/** Per patients pull: documents handed out so far minus documents written, when the hub was asked. */
let unwrittenAtAsk: number[];
let served: number;
let actions: string[];

beforeAll(async () => {
  shell = installFakeShell();
  db = await createClinicDatabase('a3f1c9e2b7d4a3f1c9e2b7d4a3f1c9e2', {
    name: `backpressure-${Date.now()}`,
    baseStorage: slowPatientWrites(getRxStorageMemory() as unknown as RxStorage<unknown, unknown>),
    multiInstance: false,
  });
});
afterAll(async () => {
  await db.close();
  shell.uninstall();
});
beforeEach(() => {
  unwrittenAtAsk = [];
  served = 0;
  actions = [];
  vi.spyOn(console, 'info').mockImplementation((_tag: unknown, fields: unknown) => {
    const action = (fields as { action?: unknown } | undefined)?.action;
    if (typeof action === 'string') actions.push(action);
  });
  shell.on('lan_sync_get', (args) => (args.path === '/status' ? { bootNonce: 'n1', primary: true, causalityGuard: true } : { count: 0 }));
  shell.on('lan_sync_push', () => []);
  shell.on('lan_sync_pull', (args) => {
    if (args.collection !== 'patients') return { documents: [], checkpoint: null };
    unwrittenAtAsk.push(served - writer.written);
    const after = typeof args.checkpointSeq === 'number' ? args.checkpointSeq : 0;
    const documents = Array.from({ length: HUB_PATIENTS }, (_, i) => patient(i)).filter((d) => d.seq > after).slice(0, Number(args.limit));
    served += documents.length;
    const last = documents.at(-1);
    return { documents, checkpoint: last ? { id: last.id, updatedAt: last.updatedAt, seq: last.seq } : { id: '', updatedAt: 0, seq: after } };
  });
});
afterEach(async () => {
  await cancelLanSync('leave-clinic', { reason: 'user-left-clinic' });
  Object.assign(limits, { bound: 500, timeoutMs: 20_000 });
  vi.restoreAllMocks();
});

async function until(condition: () => boolean | Promise<boolean>, what: string, ms = 20_000): Promise<void> {
  const deadline = Date.now() + ms;
  while (!(await condition())) {
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 10));
  }
}

describe('pull backpressure', () => {
  it('a first sync into slow writes never leaves more than the bound unwritten, stores every document, then checks convergence', async () => {
    limits.bound = BOUND;
    writer.delayMs = 30;
    writer.written = 0;
    const unwrittenAtCheck: number[] = [];
    vi.mocked(verifyConvergence).mockImplementation(async (name) => {
      if (name === 'patients') unwrittenAtCheck.push(served - writer.written);
    });
    await startLanSync(db, HUB, CLINIC);
    const patients = db.collections.patients as RxCollection;
    await until(async () => (await patients.count().exec()) === HUB_PATIENTS, 'every patient stored');
    // Without the wait the facility asks for all 30 pages while the first write still runs.
    expect(unwrittenAtAsk.length).toBeGreaterThanOrEqual(HUB_PATIENTS / 10);
    expect(Math.max(...unwrittenAtAsk)).toBeLessThanOrEqual(BOUND);
    expect(Math.max(...unwrittenAtAsk)).toBeGreaterThan(0);
    // The first pass's check waits for its last pages to be written: at once, they would not be.
    await until(() => unwrittenAtCheck.length > 0, 'the patients check');
    expect(unwrittenAtCheck).toEqual([0]);
  });
});

describe('a waiting pull', () => {
  const persisted: { checkpoint: unknown; stopped: boolean } = { checkpoint: undefined, stopped: false };
  function waitingHandler() {
    engine.target = { db, hubBaseUrl: HUB, clinicId: CLINIC };
    const writes = new PullBackpressure({ persisted: () => persisted.checkpoint, stopped: () => persisted.stopped });
    writes.handed({ id: 'p-1', updatedAt: 1, seq: 1 }, 10);
    writes.handed({ id: 'p-2', updatedAt: 2, seq: 2 }, 10);
    const guard = new PulledWriteGuard(() => undefined);
    const scope = { target: engine.target, name: 'patients', collection: db.collections.patients as RxCollection, generation: engine.generation, writes, guard };
    return { handler: makePullHandler(scope), writes };
  }
  const pulls = () => shell.calls.filter((c) => c.cmd === 'lan_sync_pull').length;

  beforeEach(() => {
    persisted.checkpoint = undefined;
    shell.calls.length = 0;
  });

  it('is released at once by a teardown, without asking the hub', async () => {
    limits.bound = 15;
    const { handler } = waitingHandler();
    let page: { documents: unknown[] } | undefined;
    void handler(undefined, 10).then((p) => (page = p));
    await new Promise((resolve) => setTimeout(resolve, 30));
    expect(page).toBeUndefined();
    await cancelLanSync('leave-clinic', { reason: 'user-left-clinic' });
    expect(page?.documents).toEqual([]);
    expect(pulls()).toBe(0);
  });

  it('goes on when the writes catch up, or after the timeout with one log line', async () => {
    limits.bound = 15;
    const { handler, writes } = waitingHandler();
    const caughtUp = handler(undefined, 10);
    await new Promise((resolve) => setTimeout(resolve, 30));
    expect(pulls()).toBe(0);
    persisted.checkpoint = { seq: 1, updatedAt: 1, id: 'p-1' }; // keys in another order: still the first page
    await caughtUp;
    expect(pulls()).toBe(1);
    expect(writes.pending()).toBe(10 + 10);

    limits.timeoutMs = 50;
    limits.bound = 5;
    await handler({ id: 'p-00009', updatedAt: 1, seq: 10 }, 10);
    expect(pulls()).toBe(2);
    expect(actions.filter((a) => a === 'pull-write-wait-timeout')).toHaveLength(1);
    // The pages waited for are forgotten: the next pull does not wait again.
    expect(writes.pending()).toBeLessThanOrEqual(10);
  });

  it('a first pass that ends with pages unwritten is not compared when the sync is torn down first', async () => {
    const { handler, writes } = waitingHandler();
    engine.pass1Ranges.set('patients', { minUpdatedAt: 1, maxUpdatedAt: 2 });
    vi.mocked(verifyConvergence).mockClear();
    // The hub has nothing after this checkpoint: the first pass ends with 20 documents unwritten.
    await handler({ id: 'p-00299', updatedAt: 1, seq: HUB_PATIENTS }, 10);
    expect(writes.pending()).toBe(20);
    await cancelLanSync('leave-clinic', { reason: 'user-left-clinic' });
    await new Promise((resolve) => setTimeout(resolve, 50));
    expect(verifyConvergence).not.toHaveBeenCalled();
  });

  it('asks for a live page without waiting while the writes are within the bound', async () => {
    limits.bound = 20;
    const { handler } = waitingHandler();
    vi.useFakeTimers();
    try {
      const page = await handler({ id: 'p-00009', updatedAt: 1, seq: 10 }, 10);
      expect(page.documents).toHaveLength(10);
      expect(pulls()).toBe(1);
    } finally {
      vi.useRealTimers();
    }
  });
});
