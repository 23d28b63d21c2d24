// The native election's demotion event as the runtime wires it: the loser stops its hub and
// follows the winner at the address the event names, and an event repeated while the demotion runs
// does not start another.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { ClinicDatabase } from '../../src/db';
import { FakeShell, installStorage, quietConsole, removeShell } from './fakeShell';

quietConsole();

const engine = vi.hoisted(() => ({ startLanSync: vi.fn(async () => ({ cancel: async () => undefined })) }));
const neighbours = vi.hoisted(() => ({
  isHubHealthy: vi.fn(async (_url: string, _clinic: string) => true),
  startJoinerRetry: vi.fn(),
  stopHostLoopbackRetry: vi.fn(),
  makePrimaryDevice: vi.fn(async () => undefined),
}));
vi.mock('../../src/lib/sync/replication/engine', async (original) => ({ ...(await original<object>()), startLanSync: engine.startLanSync }));
vi.mock('../../src/lib/sync/neighbours', async (original) => ({ ...(await original<object>()), ...neighbours }));
// The stand-in database has no live queries: the pending count and the roster keeper stay out.
vi.mock('../../src/lib/sync/status/pendingCount', async (original) => ({
  ...(await original<object>()),
  attachPendingCountHooks: vi.fn(),
  resetPendingCount: vi.fn(),
}));
vi.mock('../../src/lib/sync/rosterPrimary', () => ({ startRosterPrimaryKeeper: () => () => undefined }));
vi.mock('../../src/lib/identity/clinicId', async (original) => ({ ...(await original<object>()), getClinicId: () => 'mv-ABCD-EFGH-JKMN' }));

const { wireSyncRuntime } = await import('../../src/lib/sync/runtime');
const { lookupLanHost } = await import('../../src/lib/sync/lanHostStore');

const CLINIC = 'mv-ABCD-EFGH-JKMN';
const db = { collections: {}, devices: { findOne: () => ({ exec: async () => null }) } } as unknown as ClinicDatabase;

let shell: FakeShell;
let unwire: () => void = () => undefined;
beforeEach(() => {
  installStorage();
  localStorage.setItem('morvid_device_id', 'device-loser');
  shell = new FakeShell();
  shell.install();
  vi.clearAllMocks();
});
afterEach(() => {
  unwire();
  removeShell();
});

async function until(check: () => boolean, what: string): Promise<void> {
  const deadline = Date.now() + 5000;
  while (!check()) {
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 5));
  }
}

describe('mdns-election-demote', () => {
  it('stops the hub once and follows the winner at peerIp:peerPort, however often the event comes', async () => {
    let release: () => void = () => undefined;
    const stopping = new Promise<void>((resolve) => (release = resolve));
    shell.on('stop_sync_hub', async () => {
      await stopping;
      return null;
    });
    shell.on('get_hub_status', () => ({ running: false, primary: false }));
    unwire = wireSyncRuntime(db);
    // The listeners are registered asynchronously.
    await new Promise((r) => setTimeout(r, 0));
    const payload = { reason: 'collision_demote_lost', peerDeviceId: 'device-winner', peerIp: '192.168.7.9', peerPort: 4343 };
    shell.emit('mdns-election-demote', payload);
    shell.emit('mdns-election-demote', payload);
    release();
    await until(() => engine.startLanSync.mock.calls.length > 0, 'the replication to the winner');
    expect(engine.startLanSync).toHaveBeenCalledWith(db, 'http://192.168.7.9:4343', CLINIC);
    expect(lookupLanHost(CLINIC)).toMatchObject({ deviceId: 'device-winner', ip: '192.168.7.9', port: 4343 });
    expect(shell.called('stop_sync_hub')).toHaveLength(1);
    // Nothing browsed: the event's address answered.
    expect(shell.called('browse_all_hubs_parallel')).toHaveLength(0);
  });
});
