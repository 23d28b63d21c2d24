// The device roster on a memory clinic database: the heartbeat's 30 s refresh and 90 s online
// window, presence re-assert after a reap, the hosting device's reaping, ranking and the primary mark.
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it } from 'vitest';
import type { ClinicDatabase, DeviceDoc } from '../../db';
import { getIncludingDeleted } from '../../db';
import { DEVICE_ID_KEY } from '../identity/deviceId';
import { hostCapableDeviceIds, hostCapableRank, makePrimaryDevice, reapStaleDevices, resetReapingClock, runRosterHeartbeat, upsertDevice } from './devices';
import { installFakeShell, memoryClinicDatabase, type FakeShell } from './monitors/fakeShell';
import { hostRole, type HostRole } from './hub/hostRole';
import { syncStatus } from './status/syncStatus';

const CLINIC = 'mv-ROST-ER00-TEST';
const SELF = 'dev-self';
const DAY = 86_400_000;

let shell: FakeShell;
let db: ClinicDatabase;
const setHostRole = (role: HostRole) => hostRole.next(role);

async function row(deviceId: string): Promise<DeviceDoc | null> {
  return getIncludingDeleted(db.devices, deviceId);
}

async function seed(deviceId: string, lastSeen: number, extra: Partial<DeviceDoc> = {}) {
  await upsertDevice(db, { deviceId, name: deviceId.toUpperCase(), isPrimary: false, clinicId: CLINIC, lastSeen, ...extra });
}

beforeAll(async () => {
  shell = installFakeShell();
  db = await memoryClinicDatabase();
});
afterAll(async () => {
  await db.close();
  shell.uninstall();
});
beforeEach(async () => {
  localStorage.setItem(DEVICE_ID_KEY, SELF);
  await db.devices.find().remove();
  resetReapingClock();
  setHostRole('connected');
});
afterEach(() => setHostRole('offline'));

describe('runRosterHeartbeat', () => {
  it.each([
    [20_000, false],
    [31_000, true],
  ])('own lastSeen %i ms old: writes %s', async (age, writes) => {
    const before = Date.now() - age;
    await seed(SELF, before);
    expect(await runRosterHeartbeat(db)).toBe(writes);
    const own = (await row(SELF))!;
    if (writes) expect(own.lastSeen).toBeGreaterThanOrEqual(Date.now() - 1000);
    else expect(own.lastSeen).toBe(before);
  });

  it('counts other devices seen within 90 s, never itself', async () => {
    const now = Date.now();
    await seed(SELF, now);
    await seed('dev-89', now - 89_000);
    await seed('dev-91', now - 91_000);
    await runRosterHeartbeat(db);
    expect(syncStatus.getValue().deviceCount).toBe(1);
  });

  it('reaps as host at the first tick, never itself; a reaped device re-asserts its row', async () => {
    setHostRole('hosting');
    const now = Date.now();
    await seed(SELF, now - 200 * DAY);
    await seed('dev-old', now - 91 * DAY);
    await seed('dev-new', now - 89 * DAY);
    await runRosterHeartbeat(db);
    expect((await row('dev-old'))!._deleted).toBe(true);
    expect((await row('dev-new'))!._deleted).toBe(false);
    expect((await row(SELF))!._deleted).toBe(false);
    const reapedAt = (await row('dev-old'))!.deletedAt;

    // The reaped device's own heartbeat brings its row back, keeping the deletion's time.
    localStorage.setItem(DEVICE_ID_KEY, 'dev-old');
    expect(await runRosterHeartbeat(db)).toBe(true);
    const back = (await row('dev-old'))!;
    expect(back).toMatchObject({ _deleted: false, name: 'DEV-OLD', deletedAt: reapedAt });
  });

  it('reaps only once per 24 hours of a replication run', async () => {
    setHostRole('hosting');
    await seed(SELF, Date.now());
    await runRosterHeartbeat(db);
    await seed('dev-old', Date.now() - 91 * DAY);
    await runRosterHeartbeat(db);
    expect((await row('dev-old'))!._deleted).toBe(false);
    resetReapingClock();
    await runRosterHeartbeat(db);
    expect((await row('dev-old'))!._deleted).toBe(true);
  });
});

describe('roster operations', () => {
  it('a joined device never reaps', async () => {
    await seed('dev-old', Date.now() - 91 * DAY);
    expect(await reapStaleDevices(db)).toEqual({ ranReap: false, reaped: 0 });
  });

  it('ranks host-capable ids in character-code order', async () => {
    expect(hostCapableRank('c', ['b', 'c', 'a'])).toBe(2);
    expect(hostCapableRank('a', ['b', 'c', 'a'])).toBe(0);
    expect(hostCapableRank('x', ['b', 'c', 'a'])).toBe(3);
    await seed('b', 1);
    await seed('a', 1, { hostCapable: false });
    expect(await hostCapableDeviceIds(db)).toEqual(['b']);
  });

  it('the primary mark moves within one clinic only', async () => {
    await seed('dev-a', 1, { isPrimary: true });
    await seed('dev-other-clinic', 1, { isPrimary: true, clinicId: 'mv-OTHER' });
    await seed('dev-b', 1);
    await makePrimaryDevice(db, 'dev-b', CLINIC);
    expect((await row('dev-a'))!.isPrimary).toBe(false);
    expect((await row('dev-b'))!.isPrimary).toBe(true);
    expect((await row('dev-other-clinic'))!.isPrimary).toBe(true);
  });

  it('registers without write hooks; outside the desktop shell not host-capable', async () => {
    shell.uninstall();
    const browser = installFakeShell({ desktop: false });
    localStorage.setItem(DEVICE_ID_KEY, SELF);
    try {
      await seed('dev-web', 1);
      const stored = (await row('dev-web'))!;
      expect(stored.hostCapable).toBe(false);
    } finally {
      browser.uninstall();
      shell = installFakeShell();
    }
  });
});
