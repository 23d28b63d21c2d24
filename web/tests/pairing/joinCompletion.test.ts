// What a pairing leaves in the BootstrapRecord and the hub store: the joined key wrapped under the
// device password (other members kept, case, hyphens and spaces of the password not mattering),
// and a repair refused, with nothing changed, for another clinic's hub or another password.
import 'fake-indexeddb/auto';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { claimClinicId } from '../../src/lib/identity/clinicId';
import { LEFT_CLINIC_KEY } from '../../src/lib/identity/leftClinicMarker';
import { clearBootstrapRecord, mergeBootstrapRecord, readBootstrapRecord } from '../../src/lib/keys/bootstrapStore';
import { sha256Hex, unwrapSecret } from '../../src/lib/keys/keyMaterial';
import { completeRepair, storeJoinedKey } from '../../src/lib/pairing/joinCompletion';
import type { JoinResult } from '../../src/lib/pairing/joinForm';
import { LAN_HOST_KEY } from '../../src/lib/sync/lanHostStore';
import type { ClinicDatabase } from '../../src/db';

const storage = new Map<string, string>();
vi.stubGlobal('localStorage', {
  getItem: (k: string) => storage.get(k) ?? null,
  setItem: (k: string, v: string) => void storage.set(k, v),
  removeItem: (k: string) => void storage.delete(k),
  clear: () => storage.clear(),
});

beforeEach(async () => {
  vi.spyOn(console, 'info').mockImplementation(() => undefined);
  storage.clear();
  await clearBootstrapRecord();
});

afterEach(() => vi.restoreAllMocks());

describe('storeJoinedKey', () => {
  it('keeps the other members and fills salt and kdVersion', async () => {
    await mergeBootstrapRecord({ clinicId: 'mv-AAAA-BBBB-CCCC', recoveryKeyHash: 'rk', passwordWrappedDbPassword: 'pw' });
    await storeJoinedKey('clinic password', 'Abcd-efgh 12');
    const record = await readBootstrapRecord();
    expect(record).toMatchObject({
      clinicId: 'mv-AAAA-BBBB-CCCC',
      recoveryKeyHash: 'rk',
      passwordWrappedDbPassword: 'pw',
      isSetUp: true,
      salt: '',
      kdVersion: 0,
      joinedDevice: true,
    });
    // Letter case, hyphens and spaces of the device password never matter.
    expect(await unwrapSecret(record!.encryptedDbPassword!, 'ABCDEFGH12')).toBe('clinic password');
  });
});

describe('completeRepair', () => {
  const fakeDb = {} as ClinicDatabase;
  const result = (change: Partial<JoinResult> = {}): JoinResult => ({
    dbPassword: 'clinic password',
    deviceUnlockSecret: '',
    clinicId: 'mv-AAAA-BBBB-CCCC',
    deviceName: 'desk',
    hostIp: '10.0.0.2',
    hostPort: '4242',
    hostDeviceId: 'hub-1',
    ...change,
  });

  beforeEach(async () => {
    await claimClinicId('mv-AAAA-BBBB-CCCC');
    await mergeBootstrapRecord({ isSetUp: true, keyHash: await sha256Hex('clinic password') });
    storage.set(LEFT_CLINIC_KEY, '1');
  });

  it.each<[string, Partial<JoinResult>, string]>([
    ["another clinic's hub", { clinicId: 'mv-ZZZZ-ZZZZ-ZZZZ' }, 'clinic-mismatch'],
    ['a password that is not this clinic database’s', { dbPassword: 'another password' }, 'key-mismatch'],
  ])('%s is refused and nothing changes', async (_label, change, error) => {
    const before = await readBootstrapRecord();
    expect(await completeRepair(result(change), fakeDb)).toEqual({ ok: false, error });
    expect(await readBootstrapRecord()).toEqual(before);
    expect(storage.get(LEFT_CLINIC_KEY)).toBe('1');
    expect(storage.has(LAN_HOST_KEY)).toBe(false);
  });

  it('with no open database it says so', async () => {
    expect(await completeRepair(result(), null)).toEqual({ ok: false, error: 'no-open-db' });
    expect(storage.get(LEFT_CLINIC_KEY)).toBe('1');
  });
});
