// @vitest-environment jsdom
// The hub hook as the hub card and the devices tab use it: its refusals, the arguments of a start,
// the events it follows and the collision check that never reads a failure as "no other hub".
import { act, cleanup, renderHook, waitFor } from '@testing-library/react';
import type { ReactNode } from 'react';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { CLOSED_DATABASE, DatabaseContext } from '../../src/lib/dbContext';
import type { ClinicDatabase } from '../../src/db';
import { claimClinicId } from '../../src/lib/identity/clinicId';
import { LEFT_CLINIC_KEY } from '../../src/lib/identity/leftClinicMarker';
import { sessionDbPassword } from '../../src/lib/keys/resolve';
import { CollisionCheckUnavailableError, LeftClinicError, NoClinicKeyError, useSyncHub, wasHosting } from '../../src/lib/sync/hub';
import { FakeShell, quietConsole, removeShell } from './fakeShell';

quietConsole();
const CLINIC = 'mv-ABCD-EFGH-JKMN';
const status = { running: true, port: 4243, ip: '10.1.1.5', clientCount: 2, uptimeSeconds: 7, primary: true };
const db = { collections: { patients: { schema: { version: 2 } } } } as unknown as ClinicDatabase;

let shell: FakeShell;
beforeEach(() => {
  localStorage.clear();
  localStorage.setItem('morvid_device_id', 'dev-1');
  sessionDbPassword.next('clinic-password-1');
  shell = new FakeShell();
  shell.install();
});
afterEach(() => {
  cleanup();
  removeShell();
});

function mount(database: ClinicDatabase | null = db) {
  const wrapper = ({ children }: { children?: ReactNode }) => (
    <DatabaseContext.Provider value={{ ...CLOSED_DATABASE, db: database, isOpen: database !== null }}>{children}</DatabaseContext.Provider>
  );
  return renderHook(() => useSyncHub(), { wrapper });
}

describe('useSyncHub', () => {
  it('refuses a start without a key before anything else, leaving the intent alone', async () => {
    localStorage.setItem(LEFT_CLINIC_KEY, '1');
    sessionDbPassword.next(' \u0085 ');
    const { result } = mount();
    await act(async () => {
      await expect(result.current.startHub(4242, CLINIC)).rejects.toBeInstanceOf(NoClinicKeyError);
    });
    expect(result.current.error).toBe('no-clinic-key');
    expect(shell.called('start_sync_hub')).toHaveLength(0);
    expect(wasHosting(CLINIC)).toBe(false);
  });

  it('refuses a start on a device that left the clinic', async () => {
    localStorage.setItem(LEFT_CLINIC_KEY, '1');
    const { result } = mount();
    await act(async () => {
      await expect(result.current.startHub(4242, CLINIC)).rejects.toBeInstanceOf(LeftClinicError);
    });
    expect(result.current.error).toBe('left-clinic');
  });

  it('starts without a clinic id key but sets the current clinic\'s intent; no versions while no database is open', async () => {
    await claimClinicId(CLINIC).catch(() => undefined);
    shell.on('start_sync_hub', () => status);
    const { result } = mount(null);
    await act(async () => {
      await result.current.startHub();
    });
    expect(shell.called('start_sync_hub')[0].args).toEqual({ port: 4242, dbPassword: 'clinic-password-1', deviceId: 'dev-1' });
    expect(wasHosting(CLINIC)).toBe(true);
    expect(result.current).toMatchObject({ isRunning: true, port: 4243, ip: '10.1.1.5', clientCount: 2, uptime: 7 });
  });

  it('follows the hub events: a start whose status read fails still shows the hub running; a stop keeps the address', async () => {
    let statusFails = false;
    shell.on('get_hub_status', () => {
      if (statusFails) throw 'status unavailable';
      return { ...status, running: false, port: 0, ip: '10.1.1.5' };
    });
    shell.on('get_pairing_pin', () => '012345');
    const { result } = mount();
    await waitFor(() => expect(result.current.pin).toBe('012345'));
    statusFails = true;
    act(() => shell.emit('hub-started', { message: 'Sync hub started' }));
    await waitFor(() => expect(result.current.isRunning).toBe(true));
    act(() => shell.emit('pairing-pin-rotated', { pin: '999000' }));
    expect(result.current.pin).toBe('999000');
    act(() => shell.emit('hub-error', { message: 'Another sync hub is already active on this network' }));
    expect(result.current.error).toBe('Another sync hub is already active on this network');
    act(() => shell.emit('mdns-error', { error: 'bind failed', context: 'advertising' }));
    expect(result.current.mdnsWarning).toBe('bind failed');
    act(() => shell.emit('hub-stopped', {}));
    expect(result.current).toMatchObject({ isRunning: false, port: 0, pin: null, error: null, ip: '10.1.1.5', mdnsWarning: 'bind failed' });
  });

  it('turns a failed collision check into CollisionCheckUnavailableError, and is neutral outside the shell', async () => {
    shell.fail('check_hub_collision', 'UDP discovery transport unavailable — collision state unknown');
    const { result } = mount();
    await expect(result.current.checkCollision(CLINIC)).rejects.toBeInstanceOf(CollisionCheckUnavailableError);
    removeShell();
    const plain = mount();
    expect(await plain.result.current.checkCollision(CLINIC)).toBe(false);
    expect(await plain.result.current.getStatus()).toBeNull();
  });
});
