// The hub monitors and the front-end election on a fake clock, against native commands the test
// answers: the election's gate, its stagger by rank, the /24 liveness hold and the promotion verdicts;
// the loss confirmation through /status (false alarm, stepped-down hub, restarted or lost hub), the
// failing health ping that leads to it, and the single-flight rediscovery. Replication itself is
// stood in for: its start and teardown are recorded, and a start "wires" one collection.
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import type { ClinicDatabase } from '../../../db';
import { getDeviceId } from '../../identity/deviceId';
import { engine, type LanSyncTarget } from '../replication/engineState';
import { saveLanHost } from '../lanHostStore';
import { syncStatus } from '../status/syncStatus';
import { markHubContact, syncedHub } from './contact';
import { runElectionAttempt } from './election';
import { installFakeShell, memoryClinicDatabase, type FakeShell } from './fakeShell';
import { confirmHubLoss, startHubMonitors, stopHubMonitors } from './hubMonitors';
import { stopJoinerRetry } from './joinerRetry';
import { rediscoverAndReconnect } from './rediscovery';
import { SPECIFIED_MONITOR_TIMINGS, setMonitorTimings } from './timings';
// The owner of the sync's life answers the monitors' starts and teardowns (with the engine stood in for).
import '../owner';

const replication = vi.hoisted(() => ({
  starts: [] as string[],
  teardowns: [] as { caller: string; options: unknown }[],
  /** Resolves the teardown in progress (a test holds it open to overlap two rediscoveries). */
  teardownGate: null as Promise<void> | null,
}));

vi.mock('../replication/engine', async () => {
  const { engine: state } = await import('../replication/engineState');
  return {
    startLanSync: vi.fn(async (db: ClinicDatabase, hubBaseUrl: string, clinicId: string) => {
      replication.starts.push(hubBaseUrl);
      state.target = { db, hubBaseUrl, clinicId };
      state.wired.set('patients', {} as never);
      return { cancel: async () => undefined };
    }),
    cancelLanSync: vi.fn(async (caller: string, options: unknown) => {
      replication.teardowns.push({ caller, options });
      await replication.teardownGate;
      state.generation += 1;
      state.target = null;
      state.wired.clear();
    }),
    resyncWiredReplications: vi.fn(),
  };
});
vi.mock('../backfill/watcher', () => ({ ensureBackfillWatcher: vi.fn() }));
const promote = vi.hoisted(() => ({ outcome: 'promoted' as unknown, calls: 0 }));
vi.mock('../hub/failover', () => ({
  promoteThisDevice: vi.fn(async () => {
    promote.calls += 1;
    if (promote.outcome instanceof Error) throw promote.outcome;
    return promote.outcome;
  }),
}));

const CLINIC = 'mv-MONI-TORS-TEST';
const HUB_IP = '192.168.7.20';
const HUB = `http://${HUB_IP}:4242`;
const { electionGateMs, electionStaggerMs } = SPECIFIED_MONITOR_TIMINGS;

let shell: FakeShell;
let db: ClinicDatabase;
let actions: string[];

function answer(cmd: string, reply: unknown | (() => unknown)): void {
  shell.on(cmd, () => (typeof reply === 'function' ? (reply as () => unknown)() : reply));
}
const refuse = (text: string) => () => {
  throw text;
};
const asked = (cmd: string) => shell.calls.filter((c) => c.cmd === cmd);

beforeAll(async () => {
  shell = installFakeShell();
  db = await memoryClinicDatabase();
});
afterAll(async () => {
  await db.close();
  shell.uninstall();
});
beforeEach(() => {
  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval', 'Date'] });
  localStorage.clear();
  shell.handlers.clear();
  shell.calls.length = 0;
  replication.starts.length = 0;
  replication.teardowns.length = 0;
  replication.teardownGate = null;
  promote.outcome = 'promoted';
  promote.calls = 0;
  engine.target = null;
  engine.wired.clear();
  engine.connectedHubNonce = 'nonce-1';
  actions = [];
  const record = (_tag: unknown, fields: unknown) => {
    const action = (fields as { action?: unknown } | undefined)?.action;
    if (typeof action === 'string') actions.push(action);
  };
  vi.spyOn(console, 'info').mockImplementation(record);
  // Faults and refusals are warnings.
  vi.spyOn(console, 'warn').mockImplementation(record);
  // Nothing answers by default: no hub on /health, discovery finds none.
  answer('lan_sync_get', refuse('Hub GET failed: connection refused'));
  answer('browse_all_hubs_parallel', []);
  answer('has_lan_liveness', true);
  markHubContact();
});
afterEach(() => {
  stopHubMonitors();
  stopJoinerRetry();
  setMonitorTimings();
  vi.restoreAllMocks();
  vi.useRealTimers();
});

const hostCapable = (deviceId: string) => ({
  deviceId, name: deviceId, lastSeen: Date.now(), isPrimary: false, clinicId: CLINIC, updatedAt: 1, _deleted: false, deletedAt: null, hostCapable: true,
});

/** Runs one election attempt to its verdict, letting the fake clock run as far as it must. */
async function elect(): Promise<Awaited<ReturnType<typeof runElectionAttempt>>> {
  const attempt = runElectionAttempt(db, CLINIC);
  await vi.advanceTimersByTimeAsync(4 * electionStaggerMs);
  return attempt;
}

describe('runElectionAttempt', () => {
  it.each([
    ['the gate is closed within 60 s of the last contact', electionGateMs - 1, {}, { decision: 'none', reason: 'gate-closed' }, false],
    ['past the gate, no hub anywhere and the hub network alive: promotion', electionGateMs, {}, { decision: 'promote', reason: 'promoting' }, true],
    ['a last-known hub outside every local /24: hold', electionGateMs, { liveness: false }, { decision: 'hold', reason: 'hold-partition' }, true],
    ['promotion refused for want of the clinic key', electionGateMs, { outcome: 'no-clinic-key' }, { decision: 'promote', reason: 'promote-refused-no-clinic-key' }, true],
    ['promotion refused after leaving the clinic', electionGateMs, { outcome: 'left-clinic' }, { decision: 'promote', reason: 'promote-refused-left-clinic' }, true],
    ['promotion that throws', electionGateMs, { outcome: new Error('hub port taken') }, { decision: 'promote', reason: 'promote-failed' }, true],
  ])('%s', async (_label, silentMs, setup: { liveness?: boolean; outcome?: unknown }, verdict, pastGate) => {
    saveLanHost({ deviceId: 'hub-dev', clinicId: CLINIC, ip: HUB_IP, port: 4242, lastSeen: Date.now() });
    if (setup.liveness !== undefined) answer('has_lan_liveness', setup.liveness);
    if (setup.outcome !== undefined) promote.outcome = setup.outcome;
    vi.advanceTimersByTime(silentMs);
    expect(await elect()).toEqual(verdict);
    // Past the gate the device waits for a hub until the next contact; before it nothing is tried.
    expect(syncStatus.getValue().awaitingReconnect === true).toBe(pastGate);
    expect(asked('browse_all_hubs_parallel').length > 0).toBe(pastGate);
    expect(promote.calls).toBe(verdict.decision === 'promote' ? 1 : 0);
    if (pastGate) expect(asked('has_lan_liveness').map((c) => c.args.hostIp)).toEqual([HUB_IP]);
  });

  it('holds without a last-known hub: the liveness question gets an empty address', async () => {
    answer('has_lan_liveness', (() => {
      const args = shell.calls[shell.calls.length - 1].args;
      return args.hostIp !== '';
    }) as never);
    vi.advanceTimersByTime(electionGateMs);
    expect(await elect()).toEqual({ decision: 'hold', reason: 'hold-partition' });
    expect(asked('has_lan_liveness')[0].args.hostIp).toBe('');
    expect(promote.calls).toBe(0);
  });

  it('a device of rank 2 waits 10 s, and then finds the hub that a smaller rank started', async () => {
    const self = getDeviceId();
    for (const id of ['!first', '!second', self]) await db.devices.upsert(hostCapable(id));
    vi.advanceTimersByTime(electionGateMs);
    const attempt = runElectionAttempt(db, CLINIC);
    await vi.advanceTimersByTimeAsync(2 * electionStaggerMs - 100);
    expect(asked('browse_all_hubs_parallel')).toHaveLength(0);
    // Meanwhile the device of rank 0 hosts: the reconnect after the stagger discovers it.
    answer('lan_sync_get', { status: 'Ready' });
    answer('browse_all_hubs_parallel', [{ device_id: '!first', clinic_id: CLINIC, ip: '192.168.7.21', port: 4242, heartbeat: 5 }]);
    await vi.advanceTimersByTimeAsync(100 + SPECIFIED_MONITOR_TIMINGS.discoveryCapMs);
    expect(await attempt).toEqual({ decision: 'none', reason: 'repointed' });
    expect(replication.starts).toEqual(['http://192.168.7.21:4242']);
    expect(promote.calls).toBe(0);
    await db.devices.find().remove();
  });

  it('outside the desktop shell nothing is elected', async () => {
    shell.uninstall();
    try {
      vi.advanceTimersByTime(electionGateMs);
      expect(await runElectionAttempt(db, CLINIC)).toEqual({ decision: 'none', reason: 'cannot-host' });
    } finally {
      shell = installFakeShell();
    }
  });
});

const joinerTarget = (): LanSyncTarget => ({ db, hubBaseUrl: HUB, clinicId: CLINIC });

describe('confirmHubLoss', () => {
  it.each([
    ['the same hub instance answers: a false alarm', { bootNonce: 'nonce-1', primary: true }, 'health-loss-false-alarm', []],
    ['the hub stepped down', { bootNonce: 'nonce-1', primary: false }, 'pull-only-joiner-detected-demoted-hub', ['demoted-pull-only-repoint']],
    ['another hub instance answers: rediscovery', { bootNonce: 'nonce-2', primary: true }, 'health-loss-hub-restarted', ['rediscovery-reconnect']],
    ['/status fails too: the loss is confirmed', null, 'health-loss-confirmed', ['rediscovery-reconnect']],
  ])('%s', async (_label, status, action, teardowns) => {
    answer('lan_sync_get', status ? status : refuse('Hub GET failed: timeout'));
    const confirmed = confirmHubLoss(joinerTarget());
    await vi.advanceTimersByTimeAsync(SPECIFIED_MONITOR_TIMINGS.discoveryCapMs);
    await confirmed;
    expect(actions).toContain(action);
    // A lost, restarted or stepped-down hub is a warning; a false alarm is not.
    const warned = vi.mocked(console.warn).mock.calls.map((c) => (c[1] as { action?: string }).action);
    expect(warned.includes(action)).toBe(action !== 'health-loss-false-alarm');
    expect(replication.teardowns.map((t) => t.caller)).toEqual(teardowns);
    if (teardowns[0] === 'demoted-pull-only-repoint') expect(replication.teardowns[0].options).toMatchObject({ preservePass1State: true });
  });

  it('a hosting device whose own hub restarted starts again on its loopback hub', async () => {
    answer('lan_sync_get', { bootNonce: 'nonce-2', primary: true });
    await confirmHubLoss({ db, hubBaseUrl: 'http://127.0.0.1:4242', clinicId: CLINIC });
    expect(replication.teardowns.map((t) => t.caller)).toEqual(['rediscovery-reconnect']);
    expect(replication.starts).toEqual(['http://127.0.0.1:4242']);
  });

  it('a failing health ping is confirmed through /status within one ping interval', async () => {
    answer('lan_sync_get', (() => {
      const path = shell.calls[shell.calls.length - 1].args.path;
      if (path === '/health') throw 'Hub GET failed: timeout';
      return { bootNonce: 'nonce-1', primary: true };
    }) as never);
    // The ping's interval is drawn once in [10 s, 15 s): here 12.5 s. The poll tick is kept out of the way.
    vi.spyOn(Math, 'random').mockReturnValue(0.5);
    setMonitorTimings({ pollTickMs: 600_000 });
    engine.target = joinerTarget();
    startHubMonitors(engine.target);
    await vi.advanceTimersByTimeAsync(12_499);
    expect(asked('lan_sync_get')).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(actions).toContain('health-ping-loss');
    expect(actions).toContain('health-loss-false-alarm');
    expect(asked('lan_sync_get').map((c) => c.args.path)).toEqual(['/health', '/status']);
    expect(replication.teardowns).toHaveLength(0);
  });
});

describe('the hub this device syncs to', () => {
  it('is the device id of its /status at the poll tick, forgotten when the sync moves to another hub', async () => {
    setMonitorTimings({ healthPingBaseMs: 600_000 });
    answer('lan_sync_get', { bootNonce: 'nonce-1', primary: true, deviceId: 'hub-winner' });
    engine.target = joinerTarget();
    startHubMonitors(engine.target);
    expect(syncedHub.getValue()).toBeNull();
    await vi.advanceTimersByTimeAsync(SPECIFIED_MONITOR_TIMINGS.pollTickMs);
    await vi.waitFor(() => expect(syncedHub.getValue()).toEqual({ hubBaseUrl: HUB, deviceId: 'hub-winner' }));
    engine.target = { db, hubBaseUrl: 'http://192.168.7.30:4242', clinicId: CLINIC };
    startHubMonitors(engine.target);
    expect(syncedHub.getValue()).toBeNull();
  });
});

describe('rediscoverAndReconnect', () => {
  it('runs one at a time: a second request while one runs is skipped, a later one runs', async () => {
    let open!: () => void;
    replication.teardownGate = new Promise<void>((resolve) => (open = resolve));
    const first = rediscoverAndReconnect(joinerTarget());
    await rediscoverAndReconnect(joinerTarget());
    expect(actions).toContain('rediscovery-skipped');
    open();
    await vi.advanceTimersByTimeAsync(SPECIFIED_MONITOR_TIMINGS.discoveryCapMs);
    await first;
    // No hub was found: the joiner retry loop took over.
    expect(actions).toContain('rediscovery-no-hub');
    expect(replication.teardowns).toHaveLength(1);
    replication.teardownGate = null;
    saveLanHost({ deviceId: 'hub-dev', clinicId: CLINIC, ip: HUB_IP, port: 4242, lastSeen: Date.now() });
    answer('lan_sync_get', { status: 'Ready' });
    await rediscoverAndReconnect(joinerTarget());
    expect(replication.teardowns).toHaveLength(2);
    expect(replication.starts).toEqual([HUB]);
    expect(actions).toContain('rediscovery-reconnected');
  });
});

describe('answers that come back after the monitors moved on', () => {
  /** Holds every /health and /status answer until the test lets it through. */
  function holdHubAnswers(): { release(reply: unknown): void; waiting(): number } {
    const held: { resolve: (v: unknown) => void; reject: (e: unknown) => void }[] = [];
    answer('lan_sync_get', (() => new Promise((resolve, reject) => held.push({ resolve, reject }))) as never);
    return {
      release(reply) {
        for (const h of held.splice(0)) {
          if (reply instanceof Error) h.reject(String(reply.message));
          else h.resolve(reply);
        }
      },
      waiting: () => held.length,
    };
  }

  it('a health ping still waiting when the monitors stop leads to nothing', async () => {
    vi.spyOn(Math, 'random').mockReturnValue(0);
    setMonitorTimings({ pollTickMs: 600_000 });
    const hub = holdHubAnswers();
    engine.target = joinerTarget();
    startHubMonitors(engine.target);
    await vi.advanceTimersByTimeAsync(SPECIFIED_MONITOR_TIMINGS.healthPingBaseMs);
    expect(hub.waiting()).toBe(1);
    stopHubMonitors();
    hub.release(new Error('Hub GET failed: timeout'));
    await vi.advanceTimersByTimeAsync(SPECIFIED_MONITOR_TIMINGS.discoveryCapMs);
    expect(asked('lan_sync_get').map((c) => c.args.path)).toEqual(['/health']);
    expect(actions).toContain('monitor-answer-dropped');
    expect(actions).not.toContain('health-ping-loss');
    expect(replication.teardowns).toHaveLength(0);
  });

  it("a poll tick's answer from the hub left behind does not tear down the sync with the new one", async () => {
    vi.spyOn(Math, 'random').mockReturnValue(0);
    setMonitorTimings({ healthPingBaseMs: 600_000 });
    const hub = holdHubAnswers();
    engine.target = joinerTarget();
    startHubMonitors(engine.target);
    await vi.advanceTimersByTimeAsync(SPECIFIED_MONITOR_TIMINGS.pollTickMs);
    await vi.waitFor(() => expect(hub.waiting()).toBe(1));
    // Meanwhile the sync moved to another hub, and the monitors with it.
    engine.target = { db, hubBaseUrl: 'http://192.168.7.30:4242', clinicId: CLINIC };
    engine.connectedHubNonce = 'nonce-9';
    startHubMonitors(engine.target);
    // The old hub answers: another instance, and stepped down.
    hub.release({ bootNonce: 'nonce-2', primary: false });
    await vi.advanceTimersByTimeAsync(SPECIFIED_MONITOR_TIMINGS.discoveryCapMs);
    expect(actions).toContain('monitor-answer-dropped');
    expect(actions).not.toContain('poll-hub-restart-detected');
    expect(actions).not.toContain('pull-only-joiner-detected-demoted-hub');
    expect(replication.teardowns).toHaveLength(0);
  });
});
