// Live hints against a stand-in hub: a start of replication starts the native change watcher for
// the watched collections of that hub, a hint of that hub makes its collection pull at once (long
// before the 10 s poll tick), a hint of another hub or after the teardown does nothing, and the
// watcher's stop and the next start reach the native side in the order they were asked for.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { ClinicDatabase } from '../../src/db/collections';
import { LIVE_HINT_COLLECTIONS, LIVE_HINT_EVENT } from '../../src/lib/sync/liveHints';
import { cancelLanSync, startLanSync } from '../../src/lib/sync/replication/engine';
import { wiredReplications } from '../../src/lib/sync/replication/engineState';
import { sampleDocs } from '../db/helpers';
import { FakeHub, FakeLan } from './fakeHub';
import { CLINIC, HUB, closeEngineTest, openEngineTest, until } from './engineHarness';

const OTHER_HUB = 'http://192.168.1.20:4242';

let lan: FakeLan;
let hub: FakeHub;
let db: ClinicDatabase;
let calls: { cmd: string; args: Record<string, unknown> }[];
let listeners: Map<string, Set<(e: { event: string; payload: unknown }) => void>>;

function tell(payload: Record<string, unknown>): void {
  for (const handler of listeners.get(LIVE_HINT_EVENT) ?? []) handler({ event: LIVE_HINT_EVENT, payload });
}

const watchCalls = () => calls.filter((c) => c.cmd.startsWith('lan_sync_watch_'));

beforeEach(async () => {
  lan = new FakeLan();
  hub = lan.at(HUB, new FakeHub());
  lan.at(OTHER_HUB, new FakeHub({ bootNonce: 'b'.repeat(32) }));
  db = await openEngineTest(lan);
  // The shell as the desktop's: commands answered by the hubs (the watcher's by nothing), events
  // delivered to what listens.
  calls = [];
  listeners = new Map();
  (globalThis as { window?: unknown }).window = {
    __MORVID__: {
      kind: 'bridge',
      invoke: (cmd: string, args: Record<string, unknown> = {}) => {
        calls.push({ cmd, args });
        return cmd.startsWith('lan_sync_watch_') ? Promise.resolve(null) : lan.invoke(cmd, args);
      },
      listen: async (event: string, handler: (e: { event: string; payload: unknown }) => void) => {
        (listeners.get(event) ?? listeners.set(event, new Set()).get(event)!).add(handler);
        return () => listeners.get(event)?.delete(handler);
      },
    },
  };
});

afterEach(() => closeEngineTest(db));

const patient = (id: string) => ({ ...sampleDocs().patients, id, hlc: `2:0:${id}` });
const local = async (id: string) => (await db.patients.findOne(id).exec()) !== null;
const idle = () => [...wiredReplications().values()].every((r) => !r.internalReplicationState?.events.active.down.getValue());

describe('live hints', () => {
  it('watch the hub replication runs through, and a hint pulls its collection at once', async () => {
    await startLanSync(db, HUB, CLINIC);
    await until(() => watchCalls().length, (n) => n > 0);
    expect(watchCalls()[0]).toMatchObject({
      cmd: 'lan_sync_watch_start',
      args: { hubBaseUrl: HUB, clinicId: CLINIC, collections: LIVE_HINT_COLLECTIONS },
    });
    expect(await until(idle, Boolean)).toBe(true);

    // Another device saved a patient: the hub has it, this page learns it by the hint alone.
    const info = vi.spyOn(console, 'info');
    hub.put('patients', patient('p-live'));
    tell({ collection: 'patients', hubBaseUrl: HUB, reason: 'change' });
    expect(await until(() => local('p-live'), Boolean, 2000)).toBe(true);
    // A hint comes with every change of another device: its re-sync is no line of the log at INFO.
    const hintLines = info.mock.calls.filter(([, fields]) => {
      const f = fields as { context?: string; leg?: string } | undefined;
      return f?.context === 'lan-sync-leg' && f.leg === 'resync-tick';
    });
    info.mockRestore();
    expect(hintLines).toEqual([]);
  });

  it('do nothing for another hub, an unknown collection, or after the teardown', async () => {
    await startLanSync(db, HUB, CLINIC);
    expect(await until(idle, Boolean)).toBe(true);
    const reSyncs = [...wiredReplications()].map(([name, r]) => [name, vi.spyOn(r, 'reSync')] as const);
    tell({ collection: 'patients', hubBaseUrl: OTHER_HUB, reason: 'change' });
    tell({ collection: 'errorLogs', hubBaseUrl: HUB, reason: 'change' });
    tell({ collection: 42, hubBaseUrl: HUB });
    for (const [, spy] of reSyncs) expect(spy).not.toHaveBeenCalled();

    tell({ collection: 'visits', hubBaseUrl: HUB, reason: 'opened' });
    for (const [name, spy] of reSyncs) expect(spy).toHaveBeenCalledTimes(name === 'visits' ? 1 : 0);

    await cancelLanSync('leave-clinic', { reason: 'user-left-clinic' });
    tell({ collection: 'visits', hubBaseUrl: HUB, reason: 'change' });
    for (const [name, spy] of reSyncs) expect(spy).toHaveBeenCalledTimes(name === 'visits' ? 1 : 0);
    await until(() => watchCalls().length, (n) => n === 2);
    expect(watchCalls().map((c) => c.cmd)).toEqual(['lan_sync_watch_start', 'lan_sync_watch_stop']);
  });

  it('follow a start towards another hub: stop, then start for it, in that order', async () => {
    await startLanSync(db, HUB, CLINIC);
    await startLanSync(db, OTHER_HUB, CLINIC);
    await until(() => watchCalls().length, (n) => n >= 3);
    expect(watchCalls().map((c) => [c.cmd, c.args.hubBaseUrl])).toEqual([
      ['lan_sync_watch_start', HUB],
      ['lan_sync_watch_stop', undefined],
      ['lan_sync_watch_start', OTHER_HUB],
    ]);
    expect(await until(idle, Boolean)).toBe(true);
    const visits = vi.spyOn(wiredReplications().get('visits')!, 'reSync');
    tell({ collection: 'visits', hubBaseUrl: HUB, reason: 'change' });
    expect(visits).not.toHaveBeenCalled();
    tell({ collection: 'visits', hubBaseUrl: OTHER_HUB, reason: 'change' });
    expect(visits).toHaveBeenCalledTimes(1);
  });

  it('ask the native side one command at a time', async () => {
    // A stop and a start asked together: the start waits for the stop's answer.
    let releaseStop!: () => void;
    const order: string[] = [];
    const shell = (globalThis as { window: { __MORVID__: { invoke: (cmd: string, args?: Record<string, unknown>) => Promise<unknown> } } }).window.__MORVID__;
    const plain = shell.invoke;
    shell.invoke = (cmd, args) => {
      if (cmd === 'lan_sync_watch_stop') {
        order.push('stop asked');
        return new Promise((resolve) => (releaseStop = () => (order.push('stop answered'), resolve(null))));
      }
      if (cmd === 'lan_sync_watch_start') order.push(`start ${String(args?.hubBaseUrl)}`);
      return plain(cmd, args);
    };
    await startLanSync(db, HUB, CLINIC);
    await until(() => order.length, (n) => n >= 1);
    const second = startLanSync(db, OTHER_HUB, CLINIC);
    await until(() => order.length, (n) => n >= 2);
    await new Promise((r) => setTimeout(r, 50));
    expect(order).toEqual([`start ${HUB}`, 'stop asked']);
    releaseStop();
    await second;
    await until(() => order.length, (n) => n >= 4);
    expect(order).toEqual([`start ${HUB}`, 'stop asked', 'stop answered', `start ${OTHER_HUB}`]);
  });
});
