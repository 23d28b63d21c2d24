import { describe, expect, it } from 'vitest';
import { hostNameOf, initialDataArriving, staleMinutesOf, syncChipLabel } from '../../src/components/sync/syncChipLabel';
import type { SyncImpediment } from '../../src/lib/sync';
import type { HostRole } from '../../src/lib/sync/hub';

type Args = [SyncImpediment | null, HostRole, string | null, string | null, boolean, number | null];

describe('syncChipLabel, first match wins', () => {
  const cases: [string, Args, ReturnType<typeof syncChipLabel>][] = [
    ['1 needs-restart over any role', ['needs-restart', 'hosting', 'A', 'B', true, 30], { key: 'sync.chip.impediment.needsRestart', remedyKey: 'sync.chip.impediment.needsRestartRemedy' }],
    ['1 needs-update', ['needs-update', 'connected', 'A', null, false, null], { key: 'sync.chip.impediment.needsUpdate', remedyKey: 'sync.chip.impediment.needsUpdateRemedy' }],
    [
      '1 needs-unlock with the keyless host named',
      ['needs-unlock', 'connected', 'A', 'Reception PC', false, null],
      {
        key: 'sync.chip.impediment.needsUnlock',
        params: { name: 'Reception PC' },
        remedyKey: 'sync.chip.impediment.needsUnlockRemedyNamed',
        remedyParams: { name: 'Reception PC' },
      },
    ],
    ['1 needs-unlock without a name', ['needs-unlock', 'offline', null, null, false, null], { key: 'sync.chip.impediment.needsUnlock', remedyKey: 'sync.chip.impediment.needsUnlockRemedy' }],
    ['2 hosting', [null, 'hosting', 'A', null, true, 25], { key: 'sync.chip.role.hosting' }],
    ['3 connected to the named host', [null, 'connected', 'Front desk', null, false, 11], { key: 'sync.chip.role.connected', params: { name: 'Front desk' } }],
    ['3 connected without a host name', [null, 'connected', null, null, false, null], { key: 'sync.chip.role.connectedGeneric' }],
    ['4 connecting', [null, 'connecting', 'A', null, true, 40], { key: 'sync.chip.role.connecting' }],
    ['5 offline and waiting to reconnect', [null, 'offline', null, null, true, 25], { key: 'sync.chip.waitingToReconnect' }],
    ['6 offline, last sync 25 minutes ago', [null, 'offline', null, null, false, 25], { key: 'sync.chip.offlineStale', params: { count: 25 } }],
    ['7 offline', [null, 'offline', 'A', null, false, null], { key: 'sync.chip.role.offline' }],
  ];
  it.each(cases)('%s', (_name, args, expected) => {
    expect(syncChipLabel(...args)).toEqual(expected);
  });
});

describe('a host without a LAN address', () => {
  it('says so, with the remedy, where a plain host says "Hosting"', () => {
    expect(syncChipLabel(null, 'hosting', null, null, false, null, false)).toEqual({ key: 'sync.chip.role.hostingNoLan', remedyKey: 'syncHub.noLanAddress' });
    expect(syncChipLabel(null, 'hosting', null, null, false, null, true)).toEqual({ key: 'sync.chip.role.hosting' });
    expect(syncChipLabel(null, 'hosting', null, null, false, null, null)).toEqual({ key: 'sync.chip.role.hosting' });
    // An impediment still comes first; a device that does not host has no hub address to speak of.
    expect(syncChipLabel('needs-restart', 'hosting', null, null, false, null, false).key).toBe('sync.chip.impediment.needsRestart');
    expect(syncChipLabel(null, 'connected', 'A', null, false, null, false).key).toBe('sync.chip.role.connected');
  });
});

describe('staleness', () => {
  const now = 10_000_000;
  it.each([
    [null, null],
    [now - 600_000, null],
    [now - 600_001, 10],
    [now - 11 * 60_000, 11],
    [now - 25 * 60_000 - 59_000, 25],
  ])('last sync at %s gives %s minutes', (last, minutes) => {
    expect(staleMinutesOf(last, now)).toBe(minutes);
  });
});

describe('the host the chip names', () => {
  // After a split heals both sides' rows can still be marked primary; the chip names the hub that
  // this device syncs to, never the first primary row.
  const roster = [
    { deviceId: 'loser', name: 'Doctor room', isPrimary: true },
    { deviceId: 'winner', name: 'Reception', isPrimary: true },
    { deviceId: 'self', name: 'Nurse', isPrimary: false },
  ];
  it.each([
    ['the device id of its /status', 'winner', 'loser', 'Reception'],
    ['the followed host before the hub has answered', null, 'winner', 'Reception'],
    ['no name for a hub that is not in the roster', 'stranger', 'winner', null],
    ['no name for this device itself', 'self', null, null],
    ['no name without any hub known', null, null, null],
  ] as const)('%s', (_name, synced, followed, expected) => {
    expect(hostNameOf(roster, 'self', synced, followed)).toBe(expected);
  });
});

describe('"initial data still arriving"', () => {
  // The first-pass flag outlives the data it waits for (a clinic of nine patients showed it for
  // minutes): the hint needs documents still missing, on a device that gets them from a hub.
  const progress = (synced: number, total: number) => ({ synced, total, collection: 'patients' });
  it.each([
    ['documents counted and still missing', 'connected', 'syncing', progress(3, 9), true],
    ['every counted document arrived', 'connected', 'syncing', progress(9, 9), false],
    ['nothing counted, still connecting', 'connecting', 'connecting', progress(0, 0), true],
    ['nothing counted, already syncing', 'connected', 'syncing', progress(0, 0), false],
    ['the hosting device (its data is its own)', 'hosting', 'syncing', progress(3, 9), false],
    ['offline', 'offline', 'error', progress(3, 9), false],
  ] as const)('%s', (_name, role, state, batchProgress, shown) => {
    expect(initialDataArriving({ pass1Hint: true, state, batchProgress }, role)).toBe(shown);
    expect(initialDataArriving({ pass1Hint: false, state, batchProgress }, role)).toBe(false);
  });
});
