// A device that finishes joining (or re-pairing) starts the back-fill of the clinic's history right
// behind the live sync: without it the new device holds only the working set until the next
// reconnect or launch.
import 'fake-indexeddb/auto';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { ClinicDatabase } from '../../src/db';

const calls = vi.hoisted(() => ({ sync: [] as unknown[][], watcher: [] as unknown[][] }));

vi.mock('../../src/lib/sync', async (importOriginal) => ({
  ...(await importOriginal<typeof import('../../src/lib/sync')>()),
  startLanSync: vi.fn(async (...args: unknown[]) => void calls.sync.push(args)),
  cancelLanSync: vi.fn(async () => undefined),
  ensureBackfillWatcher: vi.fn((...args: unknown[]) => void calls.watcher.push(args)),
}));
vi.mock('../../src/lib/sync/devices', () => ({ upsertDevice: vi.fn(async () => undefined) }));

const { completeRepair, startJoinerSync } = await import('../../src/lib/pairing/joinCompletion');
const { claimClinicId } = await import('../../src/lib/identity/clinicId');
const { clearBootstrapRecord, mergeBootstrapRecord } = await import('../../src/lib/keys/bootstrapStore');
const { sha256Hex } = await import('../../src/lib/keys/keyMaterial');

const store = new Map<string, string>();
vi.stubGlobal('localStorage', {
  getItem: (k: string) => store.get(k) ?? null,
  setItem: (k: string, v: string) => void store.set(k, v),
  removeItem: (k: string) => void store.delete(k),
  clear: () => store.clear(),
});

const CLINIC = 'mv-AAAA-BBBB-CCCC';
const db = { name: 'joined' } as unknown as ClinicDatabase;
const result = {
  dbPassword: 'clinic password',
  deviceUnlockSecret: '',
  clinicId: CLINIC,
  deviceName: 'desk',
  hostIp: '10.0.0.2',
  hostPort: '4242',
  hostDeviceId: 'hub-1',
};

beforeEach(async () => {
  vi.spyOn(console, 'info').mockImplementation(() => undefined);
  store.clear();
  calls.sync.length = 0;
  calls.watcher.length = 0;
  await clearBootstrapRecord();
  await claimClinicId(CLINIC);
});

afterEach(() => vi.restoreAllMocks());

describe('the end of a join', () => {
  it('a first launch starts the back-fill watcher with the hub it joined', async () => {
    await startJoinerSync(db, result);
    expect(calls.sync).toEqual([[db, 'http://10.0.0.2:4242', CLINIC]]);
    expect(calls.watcher).toEqual([[db, 'http://10.0.0.2:4242', CLINIC]]);
  });

  it('a repair starts it too', async () => {
    await mergeBootstrapRecord({ isSetUp: true, keyHash: await sha256Hex('clinic password') });
    expect(await completeRepair(result, db)).toEqual({ ok: true });
    expect(calls.watcher).toEqual([[db, 'http://10.0.0.2:4242', CLINIC]]);
  });
});
