// After a split heals the winner's roster holds the loser's rows still marking it primary: the
// hosting device writes the mark back, so that one device is "Primary" in every device list; a
// device whose hub is no longer primary (the demoted side) leaves the roster alone.
import { afterAll, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import type { ClinicDatabase } from '../../src/db';
import { findLive } from '../../src/db';
import { upsertDevice } from '../../src/lib/sync/devices';
import { hostRole } from '../../src/lib/sync/hub/hostRole';
import { installFakeShell, memoryClinicDatabase, type FakeShell } from '../../src/lib/sync/monitors/fakeShell';
import { startRosterPrimaryKeeper } from '../../src/lib/sync/rosterPrimary';

const CLINIC = 'mv-ROST-PRIM-AAAA';
const SELF = 'device-winner';
let shell: FakeShell;

beforeAll(() => {
  shell = installFakeShell();
});
afterAll(() => shell.uninstall());
beforeEach(() => {
  vi.spyOn(console, 'info').mockImplementation(() => undefined);
  vi.spyOn(console, 'warn').mockImplementation(() => undefined);
  localStorage.setItem('morvid_device_id', SELF);
  hostRole.next('offline');
});

async function primaries(db: ClinicDatabase): Promise<string[]> {
  return (await findLive(db.devices, { selector: { isPrimary: true } }).exec()).map((d) => d.deviceId).sort();
}

async function until(check: () => Promise<boolean>, what: string): Promise<void> {
  const deadline = Date.now() + 10_000;
  while (!(await check())) {
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 20));
  }
}

async function splitRoster(): Promise<ClinicDatabase> {
  const db = await memoryClinicDatabase();
  await upsertDevice(db, { deviceId: SELF, name: 'Reception', isPrimary: true, clinicId: CLINIC, hostCapable: true });
  // The loser's rows as its replication pushes them after the heal.
  await upsertDevice(db, { deviceId: 'device-loser', name: 'Doctor room', isPrimary: true, clinicId: CLINIC, hostCapable: true });
  await upsertDevice(db, { deviceId: 'device-other-clinic', name: 'Elsewhere', isPrimary: true, clinicId: 'mv-ZZZZ-ZZZZ-ZZZZ' });
  return db;
}

describe('the roster primary keeper', () => {
  it.each([
    ['this device hosts the primary hub', true, true, [SELF]],
    ['this device hosts, but its hub was demoted', true, false, ['device-loser', SELF]],
  ] as const)('%s', async (_name, running, primary, expected) => {
    const db = await splitRoster();
    let asked = 0;
    shell.on('get_hub_status', () => {
      asked += 1;
      return { running, primary };
    });
    const stop = startRosterPrimaryKeeper(db, () => CLINIC);
    hostRole.next('hosting');
    await until(async () => asked > 0, 'the hub status');
    if (expected.length === 1) await until(async () => (await primaries(db)).filter((id) => id !== 'device-other-clinic').length === 1, 'one primary');
    else await new Promise((r) => setTimeout(r, 100));
    expect((await primaries(db)).filter((id) => id !== 'device-other-clinic')).toEqual([...expected].sort());
    // Another clinic's rows are not this clinic's roster.
    expect(await primaries(db)).toContain('device-other-clinic');
    stop();
    await db.remove();
  });

  it('marks its own row again when a merge took the mark away, and does nothing while not hosting', async () => {
    const db = await splitRoster();
    shell.on('get_hub_status', () => ({ running: true, primary: true }));
    const stop = startRosterPrimaryKeeper(db, () => CLINIC);
    await new Promise((r) => setTimeout(r, 100));
    expect(await primaries(db)).toContain('device-loser');
    hostRole.next('hosting');
    await until(async () => !(await primaries(db)).includes('device-loser'), 'the loser unmarked');
    const own = await db.devices.findOne(SELF).exec();
    await own!.incrementalPatch({ isPrimary: false, updatedAt: Date.now() });
    await until(async () => (await primaries(db)).includes(SELF), 'the own mark back');
    stop();
    await db.remove();
  });
});
