// The persisted pull checkpoint never passes a document that is not stored: when a write of pulled
// pages fails, and when the engine stops in the middle of a first sync. Each case stops the engine
// at a bad moment, checks the checkpoint it left against what is stored, starts again from it, and
// expects every hub document stored once.
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import type { RxCollection } from 'rxdb';
import type { ClinicDatabase } from '../../src/db/collections';
import { cancelLanSync, startLanSync } from '../../src/lib/sync/replication/engine';
import { wiredReplications, type HubCheckpoint } from '../../src/lib/sync/replication/engineState';
import { sampleDocs } from '../db/helpers';
import { FakeHub } from './fakeHub';
import { CLINIC, HUB, closeEngineTest, openEngineTest, until } from './engineHarness';

const HUB_VISITS = 60;

let hub: FakeHub;
let db: ClinicDatabase;

beforeEach(async () => {
  hub = new FakeHub();
  db = await openEngineTest(hub);
  for (let i = 0; i < HUB_VISITS; i++) hub.put('visits', { ...sampleDocs().visits, id: `v-${String(i).padStart(3, '0')}`, hlc: `1:${i}:hub` });
});

afterEach(() => closeEngineTest(db));

type BulkWrite = (rows: unknown[], context: string) => Promise<{ error: unknown[] }>;

/**
 * Runs `before` ahead of each write of pulled visits under the collection's own wrappers (what the
 * storage does): `before` gets the write's number (1, 2, ...) and may wait or throw. The returned
 * function tells how many of those writes have started and how many have ended.
 */
function onPulledWrites(before: (n: number) => Promise<void>): () => { started: number; ended: number } {
  const storage = (db.visits as RxCollection).storageInstance.originalStorageInstance as unknown as { bulkWrite: BulkWrite };
  const inner = storage.bulkWrite.bind(storage);
  const counts = { started: 0, ended: 0 };
  storage.bulkWrite = async (rows, context) => {
    if (!context.startsWith('replication-downstream-')) return inner(rows, context);
    try {
      await before(++counts.started);
      return await inner(rows, context);
    } finally {
      counts.ended += 1;
    }
  };
  return () => counts;
}

function persistedCheckpoint(): HubCheckpoint | undefined {
  return wiredReplications().get('visits')?.internalReplicationState?.lastCheckpointDoc.down?.checkpointData;
}

/** The highest hub seq up to which every visit is stored here. */
async function storedThroughSeq(): Promise<number> {
  const stored = new Set((await db.visits.find().exec()).map((d) => d.primary));
  const bySeq = [...hub.docs('visits').entries()].sort((a, b) => a[1].seq - b[1].seq);
  let through = 0;
  for (const [id, { seq }] of bySeq) {
    if (!stored.has(id)) break;
    through = seq;
  }
  return through;
}

/** Samples the persisted checkpoint against what is stored until `done`; the worst lead seen. */
function watchCheckpoint(): { stop: () => Promise<number> } {
  let worst = 0;
  let running = true;
  const loop = (async () => {
    while (running) {
      const seq = persistedCheckpoint()?.seq ?? 0;
      worst = Math.max(worst, seq - (await storedThroughSeq()));
      await new Promise((r) => setTimeout(r, 2));
    }
  })();
  return {
    stop: async () => {
      running = false;
      await loop;
      return worst;
    },
  };
}

async function restartAndExpectEverything(): Promise<void> {
  await startLanSync(db, HUB, CLINIC);
  const count = await until(() => db.visits.count().exec(), (n) => n === HUB_VISITS);
  expect(count).toBe(HUB_VISITS);
  expect((await until(() => persistedCheckpoint()?.seq ?? 0, (seq) => seq === HUB_VISITS))).toBe(HUB_VISITS);
}

describe('the persisted pull checkpoint', () => {
  it.each([
    // The first write fails; the second, of the later pages, ends before the stop. The storage
    // then stays full until the stop, however long the stop takes to arrive on a loaded machine:
    // a pull again before it must not store the failed write's documents either.
    ['a write of pulled pages fails, and the engine stops before pulling again', 'fail'],
    // Writes are slow; the engine stops while the second one is on its way.
    ['the engine stops in the middle of a first sync', 'slow'],
  ])('%s: it is never ahead of the stored documents', async (_case, mode) => {
    let stopped = false;
    const writes = onPulledWrites(async (n) => {
      await new Promise((r) => setTimeout(r, 20));
      if (mode === 'fail' && (n === 1 || (n > 2 && !stopped))) throw new Error('storage full');
    });
    const watch = watchCheckpoint();
    await startLanSync(db, HUB, CLINIC);
    if (mode === 'fail') await until(writes, (w) => w.ended >= 2);
    else await until(writes, (w) => w.started >= 2);
    await cancelLanSync('leave-clinic', { reason: 'test-stop' });
    expect(await watch.stop()).toBe(0);
    // The failed write's documents were never stored (the slow writes may all have been).
    if (mode === 'fail') expect(await db.visits.count().exec()).toBeLessThan(HUB_VISITS);
    stopped = true;
    await restartAndExpectEverything();
  });

  it.each([
    ['throws', 'throw'],
    ['refuses one of its documents', 'refuse'],
  ])('a write of pulled pages that %s is pulled again by the running engine, without a restart', async (_case, mode) => {
    const storage = (db.visits as RxCollection).storageInstance.originalStorageInstance as unknown as { bulkWrite: BulkWrite };
    const inner = storage.bulkWrite.bind(storage);
    let n = 0;
    storage.bulkWrite = async (rows, context) => {
      if (!context.startsWith('replication-downstream-') || ++n !== 2) return inner(rows, context);
      await new Promise((r) => setTimeout(r, 10));
      if (mode === 'throw') throw new Error('storage full');
      const [first, ...rest] = rows as { document: { id: string } }[];
      const response = await inner(rest, context);
      return { ...response, error: [...response.error, { isError: true, status: 422, documentId: first!.document.id, writeRow: first }] };
    };
    const watch = watchCheckpoint();
    await startLanSync(db, HUB, CLINIC);
    const count = await until(() => db.visits.count().exec(), (c) => c === HUB_VISITS);
    expect(await watch.stop()).toBe(0);
    expect(count).toBe(HUB_VISITS);
    expect(await until(() => persistedCheckpoint()?.seq ?? 0, (seq) => seq === HUB_VISITS)).toBe(HUB_VISITS);
  });
});
