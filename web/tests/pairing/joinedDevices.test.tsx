// @vitest-environment jsdom
// The host's roster and pairing: a device is written to it when the hub says the device holds the
// hand-over (pairing-joined), never at the approval; a malformed event writes nothing.
import { cleanup, renderHook, waitFor } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { getIncludingDeleted, type ClinicDatabase } from '../../src/db';
import type { MorvidBridge, ShellEvent } from '../../src/lib/desktop';
import { recordJoinedDevice, useJoinedDeviceRoster } from '../../src/lib/pairing/joinedDevices';
import { memoryClinicDatabase } from '../../src/lib/sync/monitors/fakeShell';

const CLINIC = 'mv-JOIN-ED00-TEST';
const JOINED = { session_id: 'a'.repeat(32), device_name: 'جهاز الاستقبال', device_id: 'dev-42' };

let db: ClinicDatabase;
let handlers: Map<string, (e: ShellEvent<unknown>) => void>;

beforeEach(async () => {
  vi.spyOn(console, 'info').mockImplementation(() => undefined);
  vi.spyOn(console, 'warn').mockImplementation(() => undefined);
  handlers = new Map();
  const bridge: MorvidBridge = {
    kind: 'bridge',
    invoke: vi.fn(async () => null),
    listen: vi.fn(async (event: string, handler: (e: ShellEvent<unknown>) => void) => {
      handlers.set(event, handler);
      return () => void handlers.delete(event);
    }),
  } as unknown as MorvidBridge;
  window.__MORVID__ = bridge;
  db = await memoryClinicDatabase();
});

afterEach(async () => {
  cleanup();
  vi.restoreAllMocks();
  delete window.__MORVID__;
  await db.close();
});

describe('recordJoinedDevice', () => {
  it('writes the joined device as a secondary of the clinic', async () => {
    await recordJoinedDevice(db, JOINED, CLINIC, 1_700_000_000_000);
    const row = await getIncludingDeleted(db.devices, 'dev-42');
    expect(row).toMatchObject({ deviceId: 'dev-42', name: 'جهاز الاستقبال', isPrimary: false, clinicId: CLINIC, lastSeen: 1_700_000_000_000, _deleted: false });
  });

  it.each([null, 'dev-42', { ...JOINED, device_id: '' }, { session_id: 's', device_name: 'x' }])('writes nothing for %j', async (payload) => {
    await recordJoinedDevice(db, payload, CLINIC);
    expect(await db.devices.find().exec()).toHaveLength(0);
    expect(console.warn).toHaveBeenCalled();
  });
});

describe('useJoinedDeviceRoster', () => {
  it('listens to pairing-joined while mounted and writes each joined device', async () => {
    const { unmount } = renderHook(() => useJoinedDeviceRoster(db));
    await waitFor(() => expect(handlers.has('pairing-joined')).toBe(true));
    // No pairing-request listener of its own: a request or an approval is not a joined device.
    expect([...handlers.keys()]).toEqual(['pairing-joined']);
    handlers.get('pairing-joined')!({ event: 'pairing-joined', payload: JOINED } as ShellEvent<unknown>);
    await waitFor(async () => expect(await getIncludingDeleted(db.devices, 'dev-42')).not.toBeNull());
    unmount();
    expect(handlers.has('pairing-joined')).toBe(false);
  });

  it('does not listen without a database', () => {
    renderHook(() => useJoinedDeviceRoster(null));
    expect(handlers.size).toBe(0);
  });
});
