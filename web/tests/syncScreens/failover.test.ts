import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { ClinicDatabase } from '../../src/db';
import { LEFT_CLINIC_KEY } from '../../src/lib/identity/leftClinicMarker';
import { sessionDbPassword } from '../../src/lib/keys/resolve';
import { FakeShell, installStorage, quietConsole, removeShell } from './fakeShell';

quietConsole();

const engine = vi.hoisted(() => ({ startLanSync: vi.fn(async () => ({ cancel: async () => undefined })) }));
const syncParts = vi.hoisted(() => ({
  isHubHealthy: vi.fn(async (_url: string, _clinic: string) => true),
  startJoinerRetry: vi.fn(),
  stopHostLoopbackRetry: vi.fn(),
  makePrimaryDevice: vi.fn(async () => undefined),
  attemptJoinerReconnect: vi.fn(async () => false),
  startHostLoopbackRetry: vi.fn(),
}));
vi.mock('../../src/lib/sync/replication/engine', async (original) => ({ ...(await original<object>()), startLanSync: engine.startLanSync }));
vi.mock('../../src/lib/sync/monitors/contact', async (original) => ({ ...(await original<object>()), isHubHealthy: syncParts.isHubHealthy }));
vi.mock('../../src/lib/sync/monitors/joinerRetry', async (original) => ({ ...(await original<object>()), startJoinerRetry: syncParts.startJoinerRetry }));
vi.mock('../../src/lib/sync/monitors/hostLoopbackRetry', async (original) => ({
  ...(await original<object>()),
  startHostLoopbackRetry: syncParts.startHostLoopbackRetry,
  stopHostLoopbackRetry: syncParts.stopHostLoopbackRetry,
}));
vi.mock('../../src/lib/sync/monitors/reconnect', async (original) => ({ ...(await original<object>()), attemptJoinerReconnect: syncParts.attemptJoinerReconnect }));
vi.mock('../../src/lib/sync/devices', async (original) => ({ ...(await original<object>()), makePrimaryDevice: syncParts.makePrimaryDevice }));
// The stand-in database has no live queries: the pending count and the roster keeper stay out.
vi.mock('../../src/lib/sync/status/pendingCount', async (original) => ({
  ...(await original<object>()),
  attachPendingCountHooks: vi.fn(),
  resetPendingCount: vi.fn(),
}));
vi.mock('../../src/lib/sync/rosterPrimary', () => ({ startRosterPrimaryKeeper: () => () => undefined }));
// The runtime's events act for the open clinic.
vi.mock('../../src/lib/identity/clinicId', async (original) => ({ ...(await original<object>()), getClinicId: () => 'mv-ABCD-EFGH-JKMN' }));


const { demoteThisDevice, probeIncumbentForPromote, promoteThisDevice, HostingIntent, wasHosting } = await import('../../src/lib/sync/hub');
const { resumeSyncAtLaunch } = await import('../../src/lib/sync/resume');
const { wireSyncRuntime } = await import('../../src/lib/sync/runtime');
const { lookupLanHost, saveLanHost, LEGACY_LAN_HOST_KEY } = await import('../../src/lib/sync/lanHostStore');

const CLINIC = 'mv-ABCD-EFGH-JKMN';
const SELF = 'device-self';
const PASSWORD = 'clinic-password-1';

function fakeDb(ownRowPrimary = false): ClinicDatabase {
  return {
    collections: { patients: { schema: { version: 3 } }, devices: { schema: { version: 1 } } },
    devices: { findOne: () => ({ exec: async () => (ownRowPrimary ? { isPrimary: true } : null) }) },
  } as unknown as ClinicDatabase;
}

const hub = (running: boolean, primary = true) => ({ running, primary, port: 4242, ip: '127.0.0.1', clientCount: 0, uptimeSeconds: 1 });
const record = (device_id: string, heartbeat: number, extra: object = {}) => ({
  clinic_id: CLINIC,
  device_id,
  heartbeat,
  stale: false,
  ip: `10.0.0.${heartbeat % 250}`,
  port: 4242,
  hostname: device_id,
  is_primary: true,
  host_capable: true,
  ...extra,
});

let shell: FakeShell;
beforeEach(() => {
  installStorage();
  localStorage.setItem('morvid_device_id', SELF);
  sessionDbPassword.next(PASSWORD);
  shell = new FakeShell();
  shell.install();
  vi.clearAllMocks();
  syncParts.isHubHealthy.mockImplementation(async () => true);
});
afterEach(() => removeShell());

describe('promoteThisDevice outcomes', () => {
  it('is not supported outside the desktop shell', async () => {
    removeShell();
    expect(await promoteThisDevice(fakeDb(), CLINIC)).toBe('not-supported');
  });

  it('answers already-hosting for a running primary hub: intent and roster mark, no replication start', async () => {
    shell.on('get_hub_status', () => hub(true, true));
    expect(await promoteThisDevice(fakeDb(), CLINIC)).toBe('already-hosting');
    expect(wasHosting(CLINIC)).toBe(true);
    expect(syncParts.makePrimaryDevice).toHaveBeenCalledWith(expect.anything(), SELF, CLINIC);
    expect(engine.startLanSync).not.toHaveBeenCalled();
    expect(shell.called('start_sync_hub')).toHaveLength(0);
  });

  it('skips the roster mark when this device is primary already', async () => {
    shell.on('get_hub_status', () => hub(true, true));
    await promoteThisDevice(fakeDb(true), CLINIC);
    expect(syncParts.makePrimaryDevice).not.toHaveBeenCalled();
  });

  it('yields to a live incumbent: follows the freshest other hub of the clinic and clears the intent', async () => {
    HostingIntent.set(CLINIC);
    shell
      .on('get_hub_status', () => hub(false))
      .on('check_hub_collision', () => true)
      .on('browse_all_hubs_parallel', () => [
        record('other-old', 100),
        record('other-new', 200),
        record(SELF, 900),
        record('stale', 950, { stale: true }),
        record('elsewhere', 990, { clinic_id: 'mv-ZZZZ-ZZZZ-ZZZZ' }),
      ]);
    expect(await promoteThisDevice(fakeDb(), CLINIC)).toBe('yielded');
    expect(wasHosting(CLINIC)).toBe(false);
    expect(engine.startLanSync).toHaveBeenCalledWith(expect.anything(), 'http://10.0.0.200:4242', CLINIC);
    expect(lookupLanHost(CLINIC)?.deviceId).toBe('other-new');
    expect(shell.called('start_sync_hub')).toHaveLength(0);
  });

  it('takes over from a hub that is still advertised but does not answer /health', async () => {
    syncParts.isHubHealthy.mockImplementation(async () => false);
    shell
      .on('get_hub_status', () => hub(false))
      .on('check_hub_collision', () => ({ device_id: 'x' }))
      .on('browse_all_hubs_parallel', () => [record('x', 5), record('y', 6)])
      .on('start_sync_hub', () => hub(true));
    expect(await promoteThisDevice(fakeDb(), CLINIC)).toBe('promoted');
    expect(shell.called('start_sync_hub')).toHaveLength(1);
    expect(engine.startLanSync).toHaveBeenCalledWith(expect.anything(), 'http://127.0.0.1:4242', CLINIC);
    expect(syncParts.startJoinerRetry).not.toHaveBeenCalled();
    expect(wasHosting(CLINIC)).toBe(true);
    // Every advertised hub was asked before taking over.
    expect(syncParts.isHubHealthy.mock.calls.map((c) => c[0])).toEqual(['http://10.0.0.6:4242', 'http://10.0.0.5:4242']);
  });

  it('yields to the live one of two advertised hubs when the freshest does not answer', async () => {
    syncParts.isHubHealthy.mockImplementation(async (url: string) => url === 'http://10.0.0.5:4242');
    shell.on('get_hub_status', () => hub(false)).on('check_hub_collision', () => true).on('browse_all_hubs_parallel', () => [record('live', 5), record('dead', 6)]);
    expect(await promoteThisDevice(fakeDb(), CLINIC)).toBe('yielded');
    expect(lookupLanHost(CLINIC)?.deviceId).toBe('live');
    expect(shell.called('start_sync_hub')).toHaveLength(0);
  });

  it('refuses for a device that left the clinic, and without a key when no hub runs', async () => {
    shell.on('get_hub_status', () => hub(false)).on('check_hub_collision', () => null);
    localStorage.setItem(LEFT_CLINIC_KEY, '1');
    expect(await promoteThisDevice(fakeDb(), CLINIC)).toBe('left-clinic');
    localStorage.removeItem(LEFT_CLINIC_KEY);
    sessionDbPassword.next('   ');
    expect(await promoteThisDevice(fakeDb(), CLINIC)).toBe('no-clinic-key');
    expect(shell.called('start_sync_hub')).toHaveLength(0);
    expect(wasHosting(CLINIC)).toBe(false);
  });

  it('promotes: starts the hub with the full arguments, replicates over loopback, marks the roster, sets the intent', async () => {
    shell.on('get_hub_status', () => hub(false)).on('check_hub_collision', () => null).on('start_sync_hub', () => hub(true));
    expect(await promoteThisDevice(fakeDb(), CLINIC)).toBe('promoted');
    expect(shell.called('start_sync_hub')[0].args).toEqual({
      port: 4242,
      clinicId: CLINIC,
      dbPassword: PASSWORD,
      deviceId: SELF,
      declaredSchemaVersions: { patients: 3, devices: 1 },
    });
    expect(engine.startLanSync).toHaveBeenCalledWith(expect.anything(), 'http://127.0.0.1:4242', CLINIC);
    expect(syncParts.makePrimaryDevice).toHaveBeenCalled();
    expect(wasHosting(CLINIC)).toBe(true);
  });

  it('without a key but with its own hub running and not primary: the refused start reasserts primary and promotes', async () => {
    sessionDbPassword.next(null);
    shell
      .on('get_hub_status', () => hub(true, false))
      .on('check_hub_collision', () => null)
      .fail('start_sync_hub', 'Sync hub already running');
    expect(await promoteThisDevice(fakeDb(), CLINIC)).toBe('promoted');
    expect(shell.called('start_sync_hub')[0].args).not.toHaveProperty('dbPassword');
    expect(shell.called('promote_to_primary')).toHaveLength(1);
  });

  it('rejects when the start fails and no hub runs', async () => {
    shell.on('get_hub_status', () => hub(false)).on('check_hub_collision', () => null).fail('start_sync_hub', 'Address in use');
    await expect(promoteThisDevice(fakeDb(), CLINIC)).rejects.toBe('Address in use');
    expect(engine.startLanSync).not.toHaveBeenCalled();
  });

  it('is single-flight: two promotions started together run the steps once', async () => {
    shell.on('get_hub_status', () => hub(false)).on('check_hub_collision', () => null).on('start_sync_hub', () => hub(true));
    const first = promoteThisDevice(fakeDb(), CLINIC);
    const second = promoteThisDevice(fakeDb(), 'another-clinic');
    expect(second).toBe(first);
    expect(await Promise.all([first, second])).toEqual(['promoted', 'promoted']);
    expect(shell.called('start_sync_hub')).toHaveLength(1);
    expect(await promoteThisDevice(fakeDb(), CLINIC)).toBe('promoted');
    expect(shell.called('start_sync_hub')).toHaveLength(2);
  });
});

describe('demoteThisDevice', () => {
  it('follows the freshest hub when the expected winner is not among the browsed ones', async () => {
    HostingIntent.set(CLINIC);
    let running = true;
    shell
      .on('browse_all_hubs_parallel', () => [record('a', 100), record('b', 200)])
      .on('stop_sync_hub', () => {
        running = false;
        return null;
      })
      .on('get_hub_status', () => hub(running));
    await demoteThisDevice(fakeDb(), CLINIC, { expectedWinnerDeviceId: 'gone' });
    expect(syncParts.stopHostLoopbackRetry).toHaveBeenCalled();
    expect(shell.called('stop_sync_hub')).toHaveLength(1);
    expect(wasHosting(CLINIC)).toBe(false);
    expect(engine.startLanSync).toHaveBeenCalledWith(expect.anything(), 'http://10.0.0.200:4242', CLINIC);
  });

  it('prefers the expected winner, and stops a hub that keeps running once more', async () => {
    shell.on('browse_all_hubs_parallel', () => [record('a', 100), record('b', 200)]).on('get_hub_status', () => hub(true));
    await demoteThisDevice(fakeDb(), CLINIC, { expectedWinnerDeviceId: 'a' });
    expect(shell.called('stop_sync_hub')).toHaveLength(2);
    expect(lookupLanHost(CLINIC)?.deviceId).toBe('a');
  });

  it('stops hosting even without a winner, and looks for the host', async () => {
    HostingIntent.set(CLINIC);
    let running = true;
    shell
      .fail('browse_all_hubs_parallel', 'UDP unavailable')
      .on('stop_sync_hub', () => {
        running = false;
        return null;
      })
      .on('get_hub_status', () => hub(running));
    const warned = vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    expect(await demoteThisDevice(fakeDb(), CLINIC, {})).toBe('looking-for-host');
    // The fault reaches the log as a warning, for the diagnostic export and whoever reads it.
    expect(warned.mock.calls.map((c) => (c[1] as { action?: string }).action)).toEqual(
      expect.arrayContaining(['winner-discovery-failed', 'demote-winner-not-found-looking-for-host']),
    );
    expect(shell.called('stop_sync_hub')).toHaveLength(1);
    expect(wasHosting(CLINIC)).toBe(false);
    expect(syncParts.startJoinerRetry).toHaveBeenCalledWith(expect.anything(), CLINIC);
    expect(engine.startLanSync).not.toHaveBeenCalled();
  });

  it.each([
    ['the election names an address that answers', true, 'http://192.168.7.9:4343', 'w'],
    ['the named address does not answer: the freshest live hub', false, 'http://10.0.0.200:4242', 'b'],
  ] as const)('follows the winner: %s', async (_name, namedAnswers, followed, deviceId) => {
    syncParts.isHubHealthy.mockImplementation(async (url: string) => url !== 'http://192.168.7.9:4343' || namedAnswers);
    shell.on('browse_all_hubs_parallel', () => [record('a', 100), record('b', 200)]).on('stop_sync_hub', () => null).on('get_hub_status', () => hub(false));
    expect(await demoteThisDevice(fakeDb(), CLINIC, { expectedWinnerDeviceId: 'w', winnerIp: '192.168.7.9', winnerPort: 4343 })).toBe('followed');
    expect(engine.startLanSync).toHaveBeenCalledWith(expect.anything(), followed, CLINIC);
    expect(lookupLanHost(CLINIC)?.deviceId).toBe(deviceId);
    expect(shell.called('browse_all_hubs_parallel')).toHaveLength(namedAnswers ? 0 : 1);
  });

  it('is single-flight: a second demotion while one runs stops the hub and follows once', async () => {
    let release: () => void = () => undefined;
    const held = new Promise<void>((resolve) => (release = resolve));
    shell
      .on('stop_sync_hub', async () => {
        await held;
        return null;
      })
      .on('get_hub_status', () => hub(false))
      .on('browse_all_hubs_parallel', () => [record('b', 200)]);
    const first = demoteThisDevice(fakeDb(), CLINIC, { expectedWinnerDeviceId: 'b' });
    const second = demoteThisDevice(fakeDb(), CLINIC, { expectedWinnerDeviceId: 'b' });
    expect(second).toBe(first);
    release();
    expect(await Promise.all([first, second])).toEqual(['followed', 'followed']);
    expect(shell.called('stop_sync_hub')).toHaveLength(1);
    expect(engine.startLanSync).toHaveBeenCalledTimes(1);
  });
});

describe("the native election's demotion event, as the runtime wires it", () => {
  it('stops the hub once and follows the winner at peerIp:peerPort, however often the event comes', async () => {
    let release: () => void = () => undefined;
    const stopping = new Promise<void>((resolve) => (release = resolve));
    shell.on('stop_sync_hub', async () => {
      await stopping;
      return null;
    });
    shell.on('get_hub_status', () => ({ running: false, primary: false }));
    const db = fakeDb();
    const unwire = wireSyncRuntime(db);
    // The listeners are registered asynchronously.
    await new Promise((r) => setTimeout(r, 0));
    const payload = { reason: 'collision_demote_lost', peerDeviceId: 'device-winner', peerIp: '192.168.7.9', peerPort: 4343 };
    shell.emit('mdns-election-demote', payload);
    shell.emit('mdns-election-demote', payload);
    release();
    const deadline = Date.now() + 5000;
    while (engine.startLanSync.mock.calls.length === 0 && Date.now() < deadline) await new Promise((r) => setTimeout(r, 5));
    expect(engine.startLanSync).toHaveBeenCalledWith(db, 'http://192.168.7.9:4343', CLINIC);
    expect(lookupLanHost(CLINIC)).toMatchObject({ deviceId: 'device-winner', ip: '192.168.7.9', port: 4343 });
    expect(shell.called('stop_sync_hub')).toHaveLength(1);
    // Nothing browsed: the event's address answered.
    expect(shell.called('browse_all_hubs_parallel')).toHaveLength(0);
    unwire();
  });
});

describe('probeIncumbentForPromote', () => {
  it.each([
    ['no last-known hub', null, true, 'none-known'],
    ['the last-known hub is this device', SELF, true, 'none-known'],
    ['another host that answers', 'host-b', true, 'alive'],
    ['another host that does not answer', 'host-b', false, 'unreachable'],
  ] as const)('%s', async (_name, deviceId, healthy, verdict) => {
    if (deviceId) saveLanHost({ deviceId, clinicId: CLINIC, ip: '10.0.0.9', port: 4242, lastSeen: 1 });
    syncParts.isHubHealthy.mockImplementation(async () => healthy);
    const probe = await probeIncumbentForPromote(CLINIC);
    expect(probe.verdict).toBe(verdict);
    expect(probe.hubBaseUrl).toBe(verdict === 'none-known' ? null : 'http://10.0.0.9:4242');
  });
});

describe('resumeSyncAtLaunch', () => {
  it('with the intent set and promotion answering left-clinic starts neither retry', async () => {
    HostingIntent.set(CLINIC);
    localStorage.setItem(LEFT_CLINIC_KEY, '1');
    shell.on('get_hub_status', () => hub(false)).on('check_hub_collision', () => null);
    await resumeSyncAtLaunch(fakeDb(), CLINIC);
    expect(syncParts.startHostLoopbackRetry).not.toHaveBeenCalled();
    expect(syncParts.startJoinerRetry).not.toHaveBeenCalled();
    expect(syncParts.attemptJoinerReconnect).not.toHaveBeenCalled();
  });

  it('with the intent set but no key starts the host loopback retry on 127.0.0.1:4242', async () => {
    HostingIntent.set(CLINIC);
    sessionDbPassword.next(null);
    shell.on('get_hub_status', () => hub(false)).on('check_hub_collision', () => null);
    await resumeSyncAtLaunch(fakeDb(), CLINIC);
    expect(syncParts.startHostLoopbackRetry).toHaveBeenCalledWith(expect.anything(), 'http://127.0.0.1:4242', CLINIC, expect.any(Function));
  });

  it('without the intent turns a legacy URL into a __legacy__ entry and reconnects through it', async () => {
    localStorage.setItem(LEGACY_LAN_HOST_KEY, 'http://192.168.1.20:4242');
    await resumeSyncAtLaunch(fakeDb(), CLINIC);
    expect(lookupLanHost(CLINIC)).toMatchObject({ deviceId: '__legacy__', ip: '192.168.1.20', port: 4242 });
    expect(syncParts.attemptJoinerReconnect).toHaveBeenCalledWith(expect.anything(), CLINIC);
    expect(syncParts.startJoinerRetry).toHaveBeenCalled();
  });

  it('without any stored hub starts the joiner retry at once', async () => {
    await resumeSyncAtLaunch(fakeDb(), CLINIC);
    expect(syncParts.attemptJoinerReconnect).not.toHaveBeenCalled();
    expect(syncParts.startJoinerRetry).toHaveBeenCalledWith(expect.anything(), CLINIC);
  });
});

describe('the host loopback pre-step', () => {
  it('stops the retry when another live hub exists, and skips the start without a key', async () => {
    const { hostLoopbackPreStep } = await import('../../src/lib/sync/resume');
    shell.on('get_hub_status', () => hub(false)).on('check_hub_collision', () => ({ device_id: 'other' }));
    await expect(hostLoopbackPreStep(fakeDb(), CLINIC)).rejects.toThrow('live-higher-priority-host-exists');
    expect(syncParts.stopHostLoopbackRetry).toHaveBeenCalled();
    shell.on('check_hub_collision', () => null);
    sessionDbPassword.next(null);
    await hostLoopbackPreStep(fakeDb(), CLINIC);
    expect(shell.called('start_sync_hub')).toHaveLength(0);
    sessionDbPassword.next(PASSWORD);
    await hostLoopbackPreStep(fakeDb(), CLINIC);
    expect(shell.called('start_sync_hub')[0].args).toMatchObject({ port: 4242, clinicId: CLINIC, dbPassword: PASSWORD });
  });
});
