// The engine's clocks and controls: the 60 s watchdog (and the late alarm of a suspended page),
// the drain bound, pause and resume after the batch in hand, and the checkpoint's refusals.
import { Subject } from 'rxjs';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { ClinicDatabase } from '../../src/db/collections';
import { CATALOG_DATABASE_NAME } from '../../src/lib/backup/catalog';
import { CHECKPOINT_DATABASE_NAME, writeCheckpoint, type MigrationCheckpoint } from '../../src/lib/migration/checkpoint';
import { collectionNeedsMigration, createMigrationEngine, type EngineEvent } from '../../src/lib/migration/engine';
import type { MigrationRun, MigrationRunFactory, MigrationRunStatus } from '../../src/lib/migration/runs';
import { baseMemoryStorage, catalogued, oldPatient, openClinic, slowWrites, storedDocs, writeOldDatabase } from './fixture';

function deleteIdb(name: string): Promise<void> {
  return new Promise((resolve) => {
    const r = indexedDB.deleteDatabase(name);
    r.onsuccess = r.onerror = r.onblocked = () => resolve();
  });
}

let open: ClinicDatabase | null = null;
async function pendingDatabase(count = 1, slow = 0): Promise<ClinicDatabase> {
  await deleteIdb(CHECKPOINT_DATABASE_NAME);
  await deleteIdb(CATALOG_DATABASE_NAME);
  const name = `ctl${Math.random().toString(36).slice(2, 8)}`;
  const base = baseMemoryStorage();
  await writeOldDatabase(name, base, { patients: { version: 10, docs: Array.from({ length: count }, (_, i) => oldPatient(i)) } });
  open = await openClinic(name, slow ? slowWrites(base, slow) : base);
  await catalogued();
  return open;
}
afterEach(async () => {
  vi.useRealTimers();
  await open?.close();
  open = null;
});

interface FakeRun extends MigrationRun {
  statuses: Subject<MigrationRunStatus>;
}

function fakeRuns(): { factory: MigrationRunFactory; runs: FakeRun[] } {
  const runs: FakeRun[] = [];
  const factory: MigrationRunFactory = () => {
    const statuses = new Subject<MigrationRunStatus>();
    let stop: () => void = () => undefined;
    const stopped = new Promise<void>((resolve) => (stop = resolve));
    const run: FakeRun = {
      statuses,
      status$: statuses.asObservable(),
      start: () => stopped,
      hold: vi.fn(),
      release: vi.fn(),
      writesSettled: async () => undefined,
      cancel: vi.fn(async () => stop()),
    };
    runs.push(run);
    return run;
  };
  return { factory, runs };
}

async function until(check: () => boolean, what: string): Promise<void> {
  for (let i = 0; i < 2000 && !check(); i++) await vi.advanceTimersByTimeAsync(1);
  if (!check()) throw new Error(`timed out waiting for ${what}`);
}

const WATCHDOG_TEXT = '[Morvid] engine: migration watchdog — no progress for 60s on patients';

describe('the watchdog', () => {
  beforeEach(() => undefined);

  it('fails a run without progress for 60 s, and re-arms on an alarm 200 s late', async () => {
    const db = await pendingDatabase();
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'Date'] });
    const { factory, runs } = fakeRuns();
    const engine = createMigrationEngine(db, ['patients'], { backup: { path: '/b', sha256: 'ab'.repeat(32) }, runFactory: factory });
    const events: EngineEvent[] = [];
    engine.progress$.subscribe((e) => e && events.push(e));
    const started = engine.start();
    let failure: unknown = null;
    started.catch((err: unknown) => (failure = err));
    await until(() => runs.length === 1, 'the first run');

    // A page suspended for 200 s: the alarm arrives late and re-arms.
    vi.setSystemTime(Date.now() + 200_000);
    await vi.advanceTimersByTimeAsync(60_000);
    expect(failure).toBeNull();
    runs[0].statuses.next({ collectionName: 'patients', status: 'RUNNING', count: { handled: 50, total: 100, percent: 50 } });
    await vi.advanceTimersByTimeAsync(59_000);
    expect(failure).toBeNull();
    await vi.advanceTimersByTimeAsync(1_500);
    expect(failure).toBeInstanceOf(Error);
    expect((failure as Error).message).toBe(WATCHDOG_TEXT);
    expect(runs[0].cancel).toHaveBeenCalled();
    expect(events.filter((e) => e.type === 'error')).toHaveLength(1);
  });

  it('stops after version + 1 drain passes when a collection still needs migrating', async () => {
    const db = await pendingDatabase();
    const { factory, runs } = fakeRuns();
    const done: MigrationRunFactory = (collection, key, options) => {
      const run = factory(collection, key, options) as FakeRun;
      run.start = async () => {
        run.statuses.next({ collectionName: 'patients', status: 'DONE', count: { handled: 0, total: 0, percent: 0 } });
      };
      return run;
    };
    const engine = createMigrationEngine(db, ['patients'], { backup: { path: '/b', sha256: 'cd'.repeat(32) }, runFactory: done });
    await expect(engine.start()).rejects.toThrow('[Morvid] engine: collection patients still needs migration after 12 drain passes (bound exhausted)');
    expect(runs).toHaveLength(12);
  });
});

describe('pause and resume', () => {
  it('pauses after the batch in hand and continues from the next one', async () => {
    const db = await pendingDatabase(600, 25);
    const engine = createMigrationEngine(db, ['patients'], { backup: { path: '/b', sha256: 'ef'.repeat(32) } });
    const events: EngineEvent[] = [];
    let paused: Promise<void> | null = null;
    engine.progress$.subscribe((e) => {
      if (!e) return;
      events.push(e);
      if (e.type === 'checkpoint-persisted' && e.handledDocs > 0 && !paused) paused = engine.pause();
    });
    const started = engine.start();
    for (let i = 0; i < 500 && !paused; i++) await new Promise((r) => setTimeout(r, 10));
    await paused;
    const pausedEvent = events.find((e) => e.type === 'paused') as { handledDocs: number };
    expect(pausedEvent.handledDocs).toBeGreaterThan(0);
    // The batches already under way may land; after them nothing moves until resume.
    await new Promise((r) => setTimeout(r, 300));
    const storedWhilePaused = (await storedDocs(db, 'patients')).length;
    await new Promise((r) => setTimeout(r, 300));
    expect((await storedDocs(db, 'patients')).length).toBe(storedWhilePaused);
    expect(storedWhilePaused).toBeLessThan(600);
    engine.resume();
    await started;
    expect(events.some((e) => e.type === 'resumed')).toBe(true);
    expect(events.at(-1)).toEqual({ type: 'done' });
    expect(await collectionNeedsMigration(db.patients)).toBe(false);
    expect((await storedDocs(db, 'patients')).length).toBe(600);
  });

  it('cancelled while paused, ends the start without done', async () => {
    const db = await pendingDatabase(600, 25);
    const engine = createMigrationEngine(db, ['patients'], { backup: { path: '/b', sha256: 'ef'.repeat(32) } });
    const events: EngineEvent[] = [];
    let paused: Promise<void> | null = null;
    engine.progress$.subscribe((e) => {
      if (!e) return;
      events.push(e);
      if (e.type === 'checkpoint-persisted' && e.handledDocs > 0 && !paused) paused = engine.pause();
    });
    const started = engine.start();
    for (let i = 0; i < 500 && !paused; i++) await new Promise((r) => setTimeout(r, 10));
    await paused;
    engine.cancel();
    await started;
    expect(events.map((e) => e.type)).toContain('cancelled');
    expect(events.map((e) => e.type)).not.toContain('done');
    expect(await collectionNeedsMigration(db.patients)).toBe(true);
  });
});

describe('the checkpoint', () => {
  const valid: MigrationCheckpoint = {
    appVersionAtStart: '1.2.3',
    backupPath: '',
    backupSha256: 'ab',
    startedAt: 1,
    lastUpdatedAt: 2,
    collections: {},
  };
  it.each([
    [null, '[Morvid] writeCheckpoint: payload must be a non-null object'],
    [{ ...valid, appVersionAtStart: 7 }, '[Morvid] writeCheckpoint: appVersionAtStart is required and must be a string (received: 7)'],
    [{ ...valid, backupPath: undefined }, '[Morvid] writeCheckpoint: backupPath is required and must be a string'],
    [{ ...valid, backupSha256: null }, '[Morvid] writeCheckpoint: backupSha256 is required and must be a string'],
    [{ ...valid, startedAt: '1' }, '[Morvid] writeCheckpoint: startedAt is required and must be a number'],
    [{ ...valid, lastUpdatedAt: undefined }, '[Morvid] writeCheckpoint: lastUpdatedAt is required and must be a number'],
    [{ ...valid, collections: null }, '[Morvid] writeCheckpoint: collections is required and must be an object'],
  ])('refuses %o', async (payload, text) => {
    const attempt = writeCheckpoint(payload as never);
    await expect(attempt).rejects.toThrow(TypeError);
    await expect(attempt).rejects.toThrow(text);
  });
});
