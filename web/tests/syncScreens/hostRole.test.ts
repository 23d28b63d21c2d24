import { afterEach, describe, expect, it } from 'vitest';
import { patchSyncStatus, syncStatus, type SyncStatus } from '../../src/lib/sync';
import { deriveHostRole, hostRole, hubHasLanAddress, startHostRoleWatcher } from '../../src/lib/sync/hub';
import { FakeShell, installStorage, quietConsole, removeShell } from './fakeShell';

quietConsole();

type Case = [Partial<SyncStatus>, boolean, string];

describe('hostRole derivation', () => {
  const cases: Case[] = [
    [{ state: 'idle' }, true, 'hosting'],
    [{ state: 'error', convergence: 'stale' }, true, 'hosting'],
    [{ state: 'syncing' }, false, 'connected'],
    [{ state: 'syncing', convergence: 'converged' }, false, 'connected'],
    // A digest that differs is not a lost hub: the device still syncs.
    [{ state: 'syncing', convergence: 'stale' }, false, 'connected'],
    [{ state: 'connecting' }, false, 'connecting'],
    [{ state: 'connecting', convergence: 'stale' }, false, 'connecting'],
    [{ state: 'error', legsFlowing: true, convergence: 'converged' }, false, 'connected'],
    [{ state: 'error', legsFlowing: true, convergence: 'stale' }, false, 'connected'],
    [{ state: 'error', legsFlowing: false }, false, 'offline'],
    [{ state: 'error' }, false, 'offline'],
    [{ state: 'idle' }, false, 'offline'],
    [{ state: 'offline', legsFlowing: true }, false, 'offline'],
  ];
  it.each(cases)('%j with the hub running %s is %s', (status, running, role) => {
    expect(deriveHostRole({ state: 'idle', ...status } as SyncStatus, running)).toBe(role);
  });
});

describe('host role watcher', () => {
  afterEach(() => {
    removeShell();
    patchSyncStatus({ state: 'idle', legsFlowing: undefined, convergence: undefined });
  });

  it('is hosting at hub-started while the replication is still idle, and follows the status after hub-stopped', async () => {
    installStorage();
    const shell = new FakeShell();
    shell.install();
    patchSyncStatus({ state: 'idle' });
    const stop = startHostRoleWatcher();
    expect(startHostRoleWatcher()).toBe(stop);
    await new Promise((r) => setTimeout(r, 0));
    expect(hostRole.getValue()).toBe('offline');
    shell.emit('hub-started', { message: 'started' });
    expect(hostRole.getValue()).toBe('hosting');
    patchSyncStatus({ state: 'syncing' });
    expect(hostRole.getValue()).toBe('hosting');
    shell.emit('hub-stopped', {});
    expect(hostRole.getValue()).toBe('connected');
    stop();
    patchSyncStatus({ state: 'idle' });
    expect(hostRole.getValue()).toBe('connected');
    expect(syncStatus.getValue().state).toBe('idle');
  });

  it('finds a hub that already runs when the page loads', async () => {
    installStorage();
    const shell = new FakeShell().on('get_hub_status', () => ({ running: true, primary: true }));
    shell.install();
    const stop = startHostRoleWatcher();
    await new Promise((r) => setTimeout(r, 0));
    expect(hostRole.getValue()).toBe('hosting');
    stop();
  });

  it("reads the running hub's LAN address: none while the computer has no network, again once it has one", async () => {
    installStorage();
    let ip = '';
    const shell = new FakeShell().on('get_hub_status', () => ({ running: true, primary: true, ip }));
    shell.install();
    const stop = startHostRoleWatcher();
    const until = async (value: boolean | null) => {
      const deadline = Date.now() + 5000;
      while (hubHasLanAddress.getValue() !== value && Date.now() < deadline) await new Promise((r) => setTimeout(r, 5));
      expect(hubHasLanAddress.getValue()).toBe(value);
    };
    await until(false);
    expect(hostRole.getValue()).toBe('hosting');
    ip = '192.168.1.5';
    shell.emit('hub-started', {});
    await until(true);
    shell.emit('hub-stopped', {});
    await until(null);
    stop();
  });
});
