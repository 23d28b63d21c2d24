// @vitest-environment jsdom
// The last-known hub store in local storage: lookup by clinic, the legacy URL and its migration,
// clearing a clinic, and never throwing on corrupt or unavailable storage.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import {
  LAN_HOST_KEY,
  LEGACY_LAN_HOST_KEY,
  clearLanHostsForClinic,
  clearLegacyLanHostUrl,
  forgetClinicHubs,
  lookupLanHost,
  migrateLegacyLanHost,
  readLanHostEntries,
  readLegacyLanHostUrl,
  saveLanHost,
  saveLegacyLanHostUrl,
  type LanHostEntry,
} from '../../src/lib/sync/lanHostStore';

const entry = (deviceId: string, clinicId: string, lastSeen: number, ip = '192.168.1.20'): LanHostEntry => ({
  deviceId,
  clinicId,
  ip,
  port: 4242,
  lastSeen,
});

beforeEach(() => {
  localStorage.clear();
  vi.spyOn(console, 'info').mockImplementation(() => {});
});

afterEach(() => vi.restoreAllMocks());

describe('lookup', () => {
  it('returns the clinic entry with the newest lastSeen, ignoring other clinics', () => {
    saveLanHost(entry('hub-b', 'A', 200));
    saveLanHost(entry('hub-a', 'A', 100));
    saveLanHost(entry('hub-c', 'B', 999));
    expect(lookupLanHost('A')?.deviceId).toBe('hub-b');
    expect(lookupLanHost('B')?.deviceId).toBe('hub-c');
    expect(lookupLanHost('C')).toBeNull();
  });

  it('breaks a lastSeen tie by the order in which devices were first stored', () => {
    saveLanHost(entry('first', 'A', 100));
    saveLanHost(entry('second', 'A', 100));
    saveLanHost(entry('first', 'A', 100, '10.0.0.9'));
    expect(Object.keys(readLanHostEntries())).toEqual(['first', 'second']);
    expect(lookupLanHost('A')).toMatchObject({ deviceId: 'first', ip: '10.0.0.9' });
  });

  it('moves a hub device saved under another clinic', () => {
    saveLanHost(entry('hub', 'A', 100));
    saveLanHost(entry('hub', 'B', 50));
    expect(lookupLanHost('A')).toBeNull();
    expect(lookupLanHost('B')?.lastSeen).toBe(50);
  });

  it.each(['not json', '[1,2]', 'null', '{"x": 5}'])('reads %j as an empty map, and the next save replaces it', (text) => {
    localStorage.setItem(LAN_HOST_KEY, text);
    expect(lookupLanHost('A')).toBeNull();
    saveLanHost(entry('hub', 'A', 1));
    expect(JSON.parse(localStorage.getItem(LAN_HOST_KEY)!)).toEqual({ hub: entry('hub', 'A', 1) });
  });

  it('never throws when storage itself fails', () => {
    vi.spyOn(Storage.prototype, 'getItem').mockImplementation(() => {
      throw new Error('denied');
    });
    vi.spyOn(Storage.prototype, 'setItem').mockImplementation(() => {
      throw new Error('quota');
    });
    expect(lookupLanHost('A')).toBeNull();
    expect(() => saveLanHost(entry('hub', 'A', 1))).not.toThrow();
    expect(() => migrateLegacyLanHost('A')).not.toThrow();
    expect(() => clearLanHostsForClinic('A')).not.toThrow();
    expect(readLegacyLanHostUrl()).toBeNull();
    expect(console.info).toHaveBeenCalledWith('[Morvid]', { context: 'lan-host-store', action: 'save-entry-failed', error: 'quota' });
  });
});

describe('legacy URL', () => {
  it.each([
    ['http://192.168.1.20:4242', '192.168.1.20', 4242],
    ['http://192.168.1.20:8080/', '192.168.1.20', 8080],
    ['http://192.168.1.20:80', '192.168.1.20', 80],
    ['http://192.168.1.20', '192.168.1.20', 4242],
    ['http://hub.local/', 'hub.local', 4242],
  ])('migrates %s to %s port %d', (url, ip, port) => {
    saveLegacyLanHostUrl(url);
    migrateLegacyLanHost('A');
    expect(lookupLanHost('A')).toMatchObject({ deviceId: '__legacy__', clinicId: 'A', ip, port });
    expect(localStorage.getItem(LEGACY_LAN_HOST_KEY)).toBe(url);
  });

  it('logs a malformed URL and saves nothing; blank text reads as none', () => {
    saveLegacyLanHostUrl('   ');
    expect(readLegacyLanHostUrl()).toBeNull();
    migrateLegacyLanHost('A');
    expect(lookupLanHost('A')).toBeNull();
    expect(console.info).toHaveBeenCalledWith('[Morvid]', { context: 'lan-host-store', action: 'migrate-v1-malformed-url', url: '   ' });
  });

  it('does nothing without a legacy URL', () => {
    migrateLegacyLanHost('A');
    expect(localStorage.getItem(LAN_HOST_KEY)).toBeNull();
  });
});

describe('clearing a clinic', () => {
  it('removes its entries, special ones included, and keeps the other clinics', () => {
    saveLanHost(entry('__legacy__', 'A', 1));
    saveLanHost(entry('__manual__', 'A', 2));
    saveLanHost(entry('hub', 'B', 3));
    clearLanHostsForClinic('A');
    expect(Object.keys(readLanHostEntries())).toEqual(['hub']);
  });

  it('leaves the stored text untouched when the clinic has no entry', () => {
    localStorage.setItem(LAN_HOST_KEY, '{ "hub": {"deviceId":"hub","clinicId":"B","ip":"x","port":1,"lastSeen":1} }');
    clearLanHostsForClinic('A');
    expect(localStorage.getItem(LAN_HOST_KEY)).toBe('{ "hub": {"deviceId":"hub","clinicId":"B","ip":"x","port":1,"lastSeen":1} }');
  });

  it('leaving a clinic forgets its entries and the legacy URL', () => {
    saveLegacyLanHostUrl('http://10.0.0.1:4242');
    saveLanHost(entry('hub', 'A', 1));
    saveLanHost(entry('other', 'B', 1));
    forgetClinicHubs('A');
    expect(readLegacyLanHostUrl()).toBeNull();
    expect(Object.keys(readLanHostEntries())).toEqual(['other']);
    clearLegacyLanHostUrl();
  });
});
