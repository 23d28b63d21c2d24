// Following another device's hub after yielding the host role: only a browsed record whose address
// is a hub address (dotted IPv4 and a port 1 to 65535) is followed, however fresh its heartbeat.
import { afterAll, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { discoverWinner } from '../../src/lib/sync/hub/failover';
import { installFakeShell, type FakeShell } from '../../src/lib/sync/monitors/fakeShell';

const CLINIC = 'mv-WINS-TEST-AAAA';
let shell: FakeShell;

const record = (device_id: string, ip: string, port: number, heartbeat: number) => ({
  clinic_id: CLINIC, device_id, ip, port, heartbeat, stale: false, hostname: device_id, is_primary: true, host_capable: true,
});

beforeAll(() => {
  shell = installFakeShell();
});
afterAll(() => shell.uninstall());
beforeEach(() => {
  vi.spyOn(console, 'info').mockImplementation(() => undefined);
  shell.calls.length = 0;
  // Every address asked answers /health.
  shell.on('lan_sync_get', () => ({ status: 'Ready' }));
});

describe('discoverWinner', () => {
  it.each([
    ['a host name', 'hub.example.com', 4242],
    ['an address with a path', '192.168.1.9/x', 4242],
    ['an IPv6 address', 'fe80::1', 4242],
    ['a port out of range', '192.168.1.9', 70_000],
    ['port 0', '192.168.1.9', 0],
  ])('passes over a record with %s and takes the next live hub', async (_label, ip, port) => {
    shell.on('browse_all_hubs_parallel', () => [record('odd', ip, port, 99), record('good', '192.168.1.20', 4242, 5)]);
    expect(await discoverWinner(CLINIC)).toEqual({ device_id: 'good', ip: '192.168.1.20', port: 4242 });
    const asked = shell.calls.filter((c) => c.cmd === 'lan_sync_get').map((c) => c.args.hubBaseUrl);
    expect(asked).toEqual(['http://192.168.1.20:4242']);
  });

  it('finds no winner when no record has a hub address', async () => {
    shell.on('browse_all_hubs_parallel', () => [record('odd', 'hub.example.com', 4242, 9)]);
    expect(await discoverWinner(CLINIC)).toBeNull();
    expect(shell.calls.filter((c) => c.cmd === 'lan_sync_get')).toEqual([]);
  });
});
