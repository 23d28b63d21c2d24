// A new device's first sync (firstSync.ts): whole pages written with their bases, the ordinary
// replication going on from where it ends, and nothing lost when it is interrupted midway or when
// the device or the hub changes documents while it runs.
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import type { ClinicDatabase } from '../../src/db/collections';
import { cancelLanSync, startLanSync } from '../../src/lib/sync/replication/engine';
import { FIRST_SYNC_PAGE } from '../../src/lib/sync/replication/firstSync';
import { sampleDocs } from '../db/helpers';
import { FakeHub } from './fakeHub';
import { CLINIC, HUB, closeEngineTest, openEngineTest, until } from './engineHarness';

const HUB_VISITS = FIRST_SYNC_PAGE * 2 + FIRST_SYNC_PAGE / 2;
const id = (i: number) => `v-${String(i).padStart(5, '0')}`;

let hub: FakeHub;
let db: ClinicDatabase;

beforeEach(async () => {
  hub = new FakeHub();
  db = await openEngineTest(hub);
  const base = sampleDocs().visits;
  for (let i = 0; i < HUB_VISITS; i++) hub.put('visits', { ...base, id: id(i), updatedAt: 1_000 + i, hlc: `1000:${i}:hub` });
});

afterEach(() => closeEngineTest(db));

type Call = { cmd: string; args: Record<string, unknown> };
const visitPulls = (limit: number) => hub.calls.filter((c: Call) => c.cmd === 'lan_sync_pull' && c.args.collection === 'visits' && c.args.limit === limit);
const visitPushes = () => hub.calls.filter((c: Call) => c.cmd === 'lan_sync_push' && c.args.collection === 'visits');

/** Holds the first-sync pull of visits number `n` (1, 2, ...) until the returned release is called. */
function holdFirstSyncPull(n: number): { reached: Promise<void>; release: () => void } {
  const invoke = hub.invoke.bind(hub);
  let seen = 0;
  let release!: () => void;
  let reached!: () => void;
  const held = new Promise<void>((r) => (release = r));
  const reachedPromise = new Promise<void>((r) => (reached = r));
  hub.invoke = async (cmd, args = {}) => {
    if (cmd === 'lan_sync_pull' && args.collection === 'visits' && args.limit === FIRST_SYNC_PAGE && ++seen === n) {
      reached();
      await held;
    }
    return invoke(cmd, args);
  };
  return { reached: reachedPromise, release };
}

async function storedCount(): Promise<number> {
  return db.visits.count().exec();
}

async function everyVisitStored(): Promise<void> {
  expect(await until(storedCount, (n) => n === HUB_VISITS, 20_000)).toBe(HUB_VISITS);
}

describe('the first sync of a new device', () => {
  it('pulls whole pages, gives every document its base and hands over to the ordinary replication', async () => {
    await startLanSync(db, HUB, CLINIC);
    await everyVisitStored();
    expect(visitPulls(FIRST_SYNC_PAGE).length).toBe(Math.ceil(HUB_VISITS / FIRST_SYNC_PAGE));
    // The ordinary replication goes on from the checkpoint the first sync ended at: a new hub
    // document comes by its pulls, and nothing pulled earlier comes again.
    const later = { ...sampleDocs().visits, id: id(HUB_VISITS), updatedAt: 9_000, hlc: `9000:0:hub` };
    hub.put('visits', later);
    const { resyncWiredReplications } = await import('../../src/lib/sync/replication/engine');
    resyncWiredReplications();
    expect(await until(storedCount, (n) => n === HUB_VISITS + 1)).toBe(HUB_VISITS + 1);
    const afterFirstSync = visitPulls(10).map((c) => c.args.checkpointSeq as number | undefined);
    expect(afterFirstSync.every((seq) => (seq ?? 0) >= HUB_VISITS)).toBe(true);
    // Every document has its base: an edit here is accepted by the hub at once (no refusal), and
    // nothing the first sync wrote is pushed back.
    const doc = await db.visits.findOne(id(7)).exec();
    await doc!.incrementalPatch({ diagnosis: 'edited here' });
    expect(await until(() => hub.get('visits', id(7))?.diagnosis, (d) => d === 'edited here')).toBe('edited here');
    const pushed = visitPushes().flatMap((c) => c.args.rows as { newDocumentState: { id: string }; assumedMasterState: unknown }[]);
    expect(pushed.map((r) => r.newDocumentState.id)).toEqual([id(7)]);
    expect(pushed[0].assumedMasterState).toBeTruthy();
  });

  it('interrupted midway, resumes from its last stored page without losing or repeating anything', async () => {
    const { reached, release } = holdFirstSyncPull(3);
    await startLanSync(db, HUB, CLINIC);
    await reached;
    await until(storedCount, (n) => n >= FIRST_SYNC_PAGE * 2);
    await cancelLanSync('leave-clinic', { reason: 'test-interrupt' });
    release();
    const stored = await storedCount();
    expect(stored).toBe(FIRST_SYNC_PAGE * 2);
    // Meanwhile the device edits a document it holds, and the hub changes another one.
    const edited = await db.visits.findOne(id(3)).exec();
    await edited!.incrementalPatch({ treatment: 'changed here' });
    hub.put('visits', { ...hub.get('visits', id(5))!, diagnosis: 'changed on the hub', updatedAt: 9_500, hlc: '9500:0:hub' });
    hub.calls.length = 0;
    await startLanSync(db, HUB, CLINIC);
    await everyVisitStored();
    // Resumed where it stopped: the pages stored are not pulled again.
    expect(visitPulls(FIRST_SYNC_PAGE)[0]?.args.checkpointSeq).toBe(FIRST_SYNC_PAGE * 2);
    expect(await until(async () => (await db.visits.findOne(id(5)).exec())?.diagnosis, (d) => d === 'changed on the hub')).toBe('changed on the hub');
    expect(await until(() => hub.get('visits', id(3))?.treatment, (t) => t === 'changed here')).toBe('changed here');
    expect(await storedCount()).toBe(HUB_VISITS);
  });

  it('a document edited here while the first sync runs reaches the hub, and a hub change during it arrives', async () => {
    const { reached, release } = holdFirstSyncPull(2);
    await startLanSync(db, HUB, CLINIC);
    await reached;
    await until(storedCount, (n) => n >= FIRST_SYNC_PAGE);
    const edited = await db.visits.findOne(id(11)).exec();
    await edited!.incrementalPatch({ doctorNotes: 'written during the sync' });
    // A document of the first page changed on the hub: it comes again in a later page, over a copy stored here.
    hub.put('visits', { ...hub.get('visits', id(12))!, diagnosis: 'newer on the hub', updatedAt: 9_600, hlc: '9600:0:hub' });
    release();
    await everyVisitStored();
    expect(await until(() => hub.get('visits', id(11))?.doctorNotes, (n) => n === 'written during the sync')).toBe('written during the sync');
    expect(await until(async () => (await db.visits.findOne(id(12)).exec())?.diagnosis, (d) => d === 'newer on the hub')).toBe('newer on the hub');
    // Only the edit went up.
    const pushed = visitPushes().flatMap((c) => (c.args.rows as { newDocumentState: { id: string } }[]).map((r) => r.newDocumentState.id));
    expect([...new Set(pushed)]).toEqual([id(11)]);
  });

  it('a write of bases that fails ends the first sync, and the ordinary replication takes over its documents without losing a change', async () => {
    // The second page's bases are refused: its documents are stored here without them.
    const storage = db.storage as { createStorageInstance: (params: unknown) => Promise<{ bulkWrite: (rows: unknown[], context: string) => Promise<unknown> }> };
    const create = storage.createStorageInstance.bind(storage);
    let basesWrites = 0;
    storage.createStorageInstance = async (params) => {
      const instance = await create(params);
      const write = instance.bulkWrite.bind(instance);
      instance.bulkWrite = async (rows, context) => {
        if (context === 'morvid-first-sync-bases' && ++basesWrites === 2) throw new Error('disk full');
        return write(rows, context);
      };
      return instance;
    };
    await startLanSync(db, HUB, CLINIC);
    await everyVisitStored();
    // A hub change to one of them arrives, and an edit here goes up over its base.
    hub.put('visits', { ...hub.get('visits', id(1500))!, diagnosis: 'changed on the hub', updatedAt: 9_700, hlc: '9700:0:hub' });
    const { resyncWiredReplications } = await import('../../src/lib/sync/replication/engine');
    resyncWiredReplications();
    expect(await until(async () => (await db.visits.findOne(id(1500)).exec())?.diagnosis, (d) => d === 'changed on the hub')).toBe('changed on the hub');
    const edited = await db.visits.findOne(id(1600)).exec();
    await edited!.incrementalPatch({ treatment: 'changed here' });
    expect(await until(() => hub.get('visits', id(1600))?.treatment, (t) => t === 'changed here')).toBe('changed here');
    // The copies of the page whose bases were lost agree with the hub's.
    for (const i of [1000, 1500, 1999]) {
      const here = (await db.visits.findOne(id(i)).exec())!.toJSON() as Record<string, unknown>;
      const there = hub.get('visits', id(i))!;
      expect([here.diagnosis, here.updatedAt, here.hlc]).toEqual([there.diagnosis, there.updatedAt, there.hlc]);
    }
  });
});
