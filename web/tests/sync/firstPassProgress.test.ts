// The progress of a first sync ("Syncing N / total…") counts what the first pass brings: the pass
// pulls the hub's working set only, so when a collection's pass ends the rest of its count is done
// (the history comes by the back-fill). After a restore on a one-computer clinic the hub holds
// hundreds of old documents and the working set a few: the progress ends with the passes.
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import type { ClinicDatabase } from '../../src/db';
import { resyncWiredReplications, startLanSync } from '../../src/lib/sync/replication/engine';
import { pass1DoneCollections } from '../../src/lib/sync/replication/engineState';
import { syncStatus } from '../../src/lib/sync/status/syncStatus';
import { sampleDocs } from '../db/helpers';
import { FakeHub } from './fakeHub';
import { CLINIC, HUB, closeEngineTest, openEngineTest, until } from './engineHarness';

let hub: FakeHub;
let db: ClinicDatabase;

beforeEach(async () => {
  hub = new FakeHub({ bootNonce: 'w'.repeat(32) });
  db = await openEngineTest(hub);
});
afterEach(async () => closeEngineTest(db));

describe('first-pass progress', () => {
  it('ends when every first pass ended, though most of the hub is history beyond the working set', async () => {
    const recent = Date.now();
    const old = recent - 400 * 24 * 3_600_000;
    hub.workingSetSince = recent - 1_000;
    for (let i = 0; i < 40; i++) hub.put('visits', { ...sampleDocs().visits, id: `old-${i}`, updatedAt: old, hlc: `${old}:${i}:hub` });
    for (let i = 0; i < 3; i++) hub.put('visits', { ...sampleDocs().visits, id: `new-${i}`, updatedAt: recent, hlc: `${recent}:${i}:hub` });
    await startLanSync(db, HUB, CLINIC);
    expect(syncStatus.getValue().batchProgress.total).toBe(43);
    await until(() => db.visits.count().exec(), (n) => n === 3);
    // The next pull (the poll tick's) finds the working set exhausted: the pass ends.
    resyncWiredReplications();
    expect(await until(() => pass1DoneCollections().has('visits'), (done) => done)).toBe(true);
    const { synced, total } = syncStatus.getValue().batchProgress;
    expect(synced).toBe(total);
    expect(await db.visits.count().exec()).toBe(3);
  });
});
