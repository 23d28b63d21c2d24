// The poll tick's re-sync of a replication whose pull run is under way: made once that run has
// ended (during it, the facility's push side would scan again everything the run writes), once
// however many ticks came meanwhile; at once for a replication that is not pulling; never after a
// teardown.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { ClinicDatabase } from '../../src/db/collections';
import { cancelLanSync, resyncWiredReplications, startLanSync } from '../../src/lib/sync/replication/engine';
import { wiredReplications, type WiredReplication } from '../../src/lib/sync/replication/engineState';
import { sampleDocs } from '../db/helpers';
import { FakeHub } from './fakeHub';
import { CLINIC, HUB, closeEngineTest, openEngineTest, until } from './engineHarness';

let hub: FakeHub;
let db: ClinicDatabase;

beforeEach(async () => {
  hub = new FakeHub();
  db = await openEngineTest(hub);
  for (let i = 0; i < 25; i++) hub.put('visits', { ...sampleDocs().visits, id: `v-${i}`, hlc: `1:${i}:hub` });
});

afterEach(() => closeEngineTest(db));

const visits = () => wiredReplications().get('visits') as WiredReplication;
const pulling = () => visits()?.internalReplicationState?.events.active.down.getValue() ?? null;
const stored = async () => (await db.visits.find().exec()).length;

/** Started with every pull held at the hub: the visits replication is in its first pull run. */
async function startHeld(): Promise<() => void> {
  const release = hub.hold('lan_sync_pull');
  await startLanSync(db, HUB, CLINIC);
  expect(await until(pulling, (p) => p === true)).toBe(true);
  return release;
}

describe('a re-sync asked by the poll tick', () => {
  it('waits for the end of the pull run under way, and is made once', async () => {
    const release = await startHeld();
    const reSync = vi.spyOn(visits(), 'reSync');
    resyncWiredReplications();
    resyncWiredReplications();
    expect(reSync).not.toHaveBeenCalled();
    release();
    expect(await until(() => reSync.mock.calls.length, (n) => n > 0)).toBe(1);
    expect(await until(stored, (n) => n === 25)).toBe(25);
    // The re-sync's own run pulls from the last checkpoint and finds nothing more.
    await until(pulling, (p) => p === false);
    expect(reSync).toHaveBeenCalledTimes(1);
    expect(await stored()).toBe(25);
  });

  it('is made at once when the replication is not pulling', async () => {
    await startLanSync(db, HUB, CLINIC);
    await until(stored, (n) => n === 25);
    expect(await until(pulling, (p) => p === false)).toBe(false);
    const reSync = vi.spyOn(visits(), 'reSync');
    resyncWiredReplications();
    expect(reSync).toHaveBeenCalledTimes(1);
  });

  it('is dropped by a teardown during the run', async () => {
    const release = await startHeld();
    const replication = visits();
    const reSync = vi.spyOn(replication, 'reSync');
    resyncWiredReplications();
    const teardown = cancelLanSync('leave-clinic', { reason: 'test' });
    release();
    await teardown;
    expect(replication.isStopped()).toBe(true);
    expect(reSync).not.toHaveBeenCalled();
  });
});
