// The replication engine against a stand-in hub: wiring and the start's status, pulls and pushes in
// hub form, refusals (401, 409), the schema hold, suspension, and a teardown that arrives while a
// start is still waiting for the hub.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { ClinicDatabase } from '../../src/db/collections';
import { assertWritesAllowed, blockedCollections, schemaMismatch, schemaRole } from '../../src/db/writeBlock';
import { lookupLanHost } from '../../src/lib/sync/lanHostStore';
import { WIRING_ORDER } from '../../src/lib/sync/collections';
import { cancelLanSync, startLanSync, withLanSyncSuspended, resyncWiredReplications } from '../../src/lib/sync/replication/engine';
import { connectedHubNonce, currentTarget, isReplicating, wiredReplications } from '../../src/lib/sync/replication/engineState';
import { getPendingCount, resetPendingCount } from '../../src/lib/sync/status/pendingCount';
import { resetStorageClosedForTests } from '../../src/lib/sync/status/storageClosed';
import { hubUnarbitrated, syncImpediment, syncStatus } from '../../src/lib/sync/status/syncStatus';
import { sampleDocs } from '../db/helpers';
import { FakeHub, removeFakeShell } from './fakeHub';
import { CLINIC, HUB, installShell, openSyncedDatabase, until } from './engineHarness';

let hub: FakeHub;
let db: ClinicDatabase;
let logs: unknown[][];

const actions = () => logs.map((args) => (args[1] as { action?: string; leg?: string } | undefined)?.action ?? (args[1] as { leg?: string })?.leg);

beforeEach(async () => {
  hub = new FakeHub();
  installShell(hub);
  logs = [];
  vi.spyOn(console, 'info').mockImplementation((...args: unknown[]) => void logs.push(args));
  vi.spyOn(console, 'error').mockImplementation(() => {});
  db = await openSyncedDatabase();
});

afterEach(async () => {
  await cancelLanSync('leave-clinic', { reason: 'test-end' });
  resetPendingCount();
  resetStorageClosedForTests();
  syncImpediment.next(null);
  blockedCollections.next(new Set());
  await db.close();
  removeFakeShell();
  vi.restoreAllMocks();
});

const visit = (id: string, extra: Record<string, unknown> = {}) => ({ ...sampleDocs().visits, id, ...extra });

describe('start', () => {
  it('wires every collection, configuration first, reading the hub status and counts', async () => {
    hub.put('visits', { ...visit('v1'), hlc: '1:0:hub' });
    hub.put('visits', { ...visit('v2'), hlc: '1:1:hub' });
    hub.put('doctors', { ...sampleDocs().doctors, id: 'd1', hlc: '1:2:hub' });
    const states: string[] = [];
    const sub = syncStatus.subscribe((s) => states.push(s.state));
    await startLanSync(db, HUB, CLINIC);
    sub.unsubscribe();
    expect([...wiredReplications().keys()]).toEqual(WIRING_ORDER);
    expect(states).toContain('connecting');
    expect(syncStatus.getValue()).toMatchObject({ state: 'syncing', collections: 12, error: null });
    // The progress total is the sum of the hub's counts over every collection.
    expect(syncStatus.getValue().batchProgress).toMatchObject({ total: 3, collection: 'devices' });
    expect(connectedHubNonce()).toBe(hub.bootNonce);
    expect(hubUnarbitrated.getValue()).toBe(false);
    expect(hub.calls.filter((c) => c.cmd === 'lan_sync_get').map((c) => c.args.path)).toEqual([
      '/status',
      ...WIRING_ORDER.map((c) => `/${c}/count`),
    ]);
    // The first pull of a collection is its working set from an empty checkpoint.
    const firstPull = await until(
      () => hub.calls.find((c) => c.cmd === 'lan_sync_pull' && c.args.collection === 'visits'),
      (c) => c !== undefined,
    );
    expect(firstPull?.args).toMatchObject({ checkpointId: '', checkpointUpdatedAt: 0, limit: 10, filterMode: 'working-set' });
    expect(firstPull?.args).not.toHaveProperty('checkpointSeq');
    const pulled = await until(() => db.visits.findOne('v1').exec(), (d) => d !== null);
    expect(pulled?.toJSON()).not.toHaveProperty('seq');
  });

  it('forces an "unknown-" nonce when /status never answers, and wires all the same', async () => {
    hub.fail('lan_sync_get', 'connection refused', 3);
    await startLanSync(db, HUB, CLINIC);
    expect(connectedHubNonce()).toMatch(/^unknown-\d+-[0-9a-z]+$/);
    // A hub that did not answer has not said it is an older one: no version banner.
    expect(hubUnarbitrated.getValue()).toBe(false);
    expect(wiredReplications().size).toBe(12);
    expect(actions().filter((a) => a === 'stale-meta-cleanup-skipped-nonce-unknown')).toHaveLength(12);
  });

  it('shows the older-hub banner only for a hub whose /status answered without the causality guard', async () => {
    hub.causalityGuard = false;
    await startLanSync(db, HUB, CLINIC);
    expect(hubUnarbitrated.getValue()).toBe(true);
    hubUnarbitrated.next(false);
  });

  it('a start to the same hub keeps the replications; to another hub it tears down first', async () => {
    await startLanSync(db, HUB, CLINIC);
    const first = wiredReplications().get('patients');
    await startLanSync(db, HUB, CLINIC);
    expect(wiredReplications().get('patients')).toBe(first);
    expect(actions()).toContain('already-active');
    await startLanSync(db, 'http://127.0.0.1:4243', CLINIC);
    expect(actions()).toContain('restart-different-hub');
    expect(wiredReplications().get('patients')).not.toBe(first);
    expect(currentTarget()?.hubBaseUrl).toBe('http://127.0.0.1:4243');
  });

  it.each([
    ['morvid.restore.incomplete', 'start-blocked-restore-incomplete'],
    ['morvid.clinic.left', 'start-blocked-left-clinic'],
  ])('refuses while %s is set, leaving status and target alone', async (key, action) => {
    localStorage.setItem(key, '1');
    const before = syncStatus.getValue();
    await startLanSync(db, HUB, CLINIC);
    expect(actions()).toContain(action);
    expect(syncStatus.getValue()).toBe(before);
    expect(currentTarget()).toBeNull();
    expect(hub.calls).toHaveLength(0);
  });
});

describe('a teardown during a start', () => {
  it.each(['lan_sync_get'])('abandons the start waiting on %s: nothing stays wired', async (cmd) => {
    const release = hub.hold(cmd);
    const starting = startLanSync(db, HUB, CLINIC);
    await until(() => hub.calls.length, (n) => n > 0);
    await cancelLanSync('leave-clinic', { reason: 'user-left-clinic' });
    release();
    await starting;
    expect(isReplicating()).toBe(false);
    expect(currentTarget()).toBeNull();
    expect(syncStatus.getValue().state).toBe('idle');
    const pullsBefore = hub.calls.filter((c) => c.cmd === 'lan_sync_pull').length;
    await new Promise((r) => setTimeout(r, 200));
    expect(hub.calls.filter((c) => c.cmd === 'lan_sync_pull').length).toBe(pullsBefore);
    expect(actions()).toContain('start-abandoned-after-teardown');
  });

  it('abandons a start that had already wired some collections, cancelling them', async () => {
    let counts = 0;
    const realInvoke = hub.invoke.bind(hub);
    let release: (() => void) | null = null;
    const gate = new Promise<void>((r) => (release = r));
    hub.invoke = async (cmd, args) => {
      if (cmd === 'lan_sync_get' && String(args?.path).endsWith('/count') && ++counts === 4) await gate;
      return realInvoke(cmd, args);
    };
    const starting = startLanSync(db, HUB, CLINIC);
    await until(() => counts, (n) => n >= 4);
    const partial = [...wiredReplications().values()];
    expect(partial.length).toBe(3);
    await cancelLanSync('leave-clinic', { reason: 'user-left-clinic' });
    release!();
    await starting;
    expect(isReplicating()).toBe(false);
    expect(partial.every((r) => r.isStopped())).toBe(true);
  });
});

describe('pull and push', () => {
  it('pushes local writes in hub form and takes the pending count back down', async () => {
    await startLanSync(db, HUB, CLINIC);
    const release = hub.hold('lan_sync_push');
    await db.visits.insert(visit('v-local') as never);
    await db.devices.insert({
      deviceId: 'dev-x',
      name: 'Reception',
      lastSeen: 1,
      isPrimary: false,
      clinicId: CLINIC,
      updatedAt: 5,
      _deleted: false,
      deletedAt: null,
      hostCapable: true,
    } as never);
    expect(await until(getPendingCount, (n) => n === 2, 1000)).toBe(2);
    release();
    await until(() => hub.get('devices', 'dev-x'), (d) => d !== undefined);
    expect(hub.get('devices', 'dev-x')).toMatchObject({ id: 'dev-x', deviceId: 'dev-x' });
    expect(hub.get('visits', 'v-local')).toMatchObject({ id: 'v-local', hlc: expect.stringMatching(/:dev-a$/) });
    expect(await until(getPendingCount, (n) => n === 0)).toBe(0);
    await until(() => syncStatus.getValue().pendingCount, (n) => n === 0);
  });

  it('takes in documents written on the hub after a re-sync', async () => {
    await startLanSync(db, HUB, CLINIC);
    await until(() => hub.calls.filter((c) => c.cmd === 'lan_sync_pull').length, (n) => n >= 12);
    hub.put('visits', { ...visit('v-remote'), hlc: '5:0:other' });
    resyncWiredReplications();
    const doc = await until(() => db.visits.findOne('v-remote').exec(), (d) => d !== null);
    expect(doc?.get('hlc')).toBe('5:0:other');
    expect(getPendingCount()).toBe(0);
    expect(logs.some((l) => (l[1] as { leg?: string }).leg === 'resync-tick')).toBe(true);
  });

  it('a refusal by a hub without the clinic key asks for the unlock, and a later success clears it', async () => {
    hub.fail('lan_sync_pull', 'Hub pull failed: 401 {"error":"unauthorized","hubInstanceId":"x","hostKeyless":true}');
    const seen: (string | null)[] = [];
    const errorKeys: unknown[] = [];
    const subs = [
      syncImpediment.subscribe((v) => seen.push(v)),
      syncStatus.subscribe((s) => s.state === 'error' && errorKeys.push(s.errorKey)),
    ];
    await startLanSync(db, HUB, CLINIC);
    await until(() => seen, (v) => v.includes('needs-unlock'));
    expect(errorKeys.length).toBeGreaterThan(0);
    expect(errorKeys.every((k) => k === undefined)).toBe(true);
    resyncWiredReplications();
    await until(() => syncStatus.getValue().state, (s) => s === 'syncing', 15_000);
    expect(syncImpediment.getValue()).toBeNull();
    for (const sub of subs) sub.unsubscribe();
  });

  it('any other refusal shows "sync.refused" until that collection succeeds', async () => {
    hub.fail('lan_sync_pull', 'Hub pull failed: 401 {"error":"unauthorized","hubInstanceId":"x"}');
    await startLanSync(db, HUB, CLINIC);
    const errored = await until(() => syncStatus.getValue(), (s) => s.errorKey === 'sync.refused');
    expect(errored).toMatchObject({ state: 'error', error: expect.stringMatching(/^Hub pull failed: 401/) });
    resyncWiredReplications();
    await until(() => syncStatus.getValue().state, (s) => s === 'syncing', 15_000);
    expect(syncStatus.getValue().errorKey).toBeUndefined();
  });

  it('a push refused by a demoted hub remembers the named primary and tears down', async () => {
    await startLanSync(db, HUB, CLINIC);
    hub.primary = false;
    await db.visits.insert(visit('v1') as never);
    await until(() => currentTarget(), (t) => t === null);
    expect(lookupLanHost(CLINIC)).toMatchObject({ deviceId: 'hub-b', ip: '192.168.1.30', port: 4242 });
    expect(actions()).toContain('push-refused-demoted');
    expect(logs.some((l) => (l[1] as { caller?: string }).caller === 'demoted-push-refusal-repoint')).toBe(true);
  });

  it('ignores a demotion hint whose reply failed its signature check', async () => {
    await startLanSync(db, HUB, CLINIC);
    hub.fail(
      'lan_sync_push',
      'Hub response rejected (morvid_response_signature_invalid): response signature verification failed',
      100,
    );
    await db.visits.insert(visit('v1') as never);
    await until(() => syncStatus.getValue().state, (s) => s === 'error');
    expect(currentTarget()).not.toBeNull();
    expect(lookupLanHost(CLINIC)).toBeNull();
    expect(syncStatus.getValue().errorKey).toBeUndefined();
  });
});

describe('schema versions', () => {
  it('an older device holds every pull, raises needs-update and blocks local writes; a teardown lifts it', async () => {
    const newer = Object.fromEntries(WIRING_ORDER.map((c) => [c, (db.collections as Record<string, { schema: { version: number } }>)[c].schema.version + 1]));
    hub.schemaVersions = newer;
    hub.declared = true;
    hub.put('visits', { ...visit('v1'), hlc: '1:0:hub' });
    await startLanSync(db, HUB, CLINIC);
    await until(() => syncImpediment.getValue(), (v) => v === 'needs-update');
    expect(schemaRole.getValue()).toBe('older');
    expect(schemaMismatch.getValue()).toBe(true);
    expect(() => assertWritesAllowed('patients')).toThrow('sync.versionMismatch.writeBlocked');
    expect(() => assertWritesAllowed('auditLogs')).not.toThrow();
    expect(await db.visits.findOne('v1').exec()).toBeNull();
    await cancelLanSync('leave-clinic', { reason: 'test' });
    expect(syncImpediment.getValue()).toBeNull();
    expect(schemaMismatch.getValue()).toBe(false);
  });

  it('a hub that declares nothing never blocks', async () => {
    hub.schemaVersions = { visits: 999 };
    hub.declared = false;
    await startLanSync(db, HUB, CLINIC);
    await until(() => hub.calls.filter((c) => c.cmd === 'lan_sync_pull').length, (n) => n >= 12);
    expect(blockedCollections.getValue().size).toBe(0);
  });
});

describe('withLanSyncSuspended', () => {
  it('neither tears down nor starts while idle, and runs nested operations directly', async () => {
    const result = await withLanSyncSuspended(async () => withLanSyncSuspended(async () => 7));
    expect(result).toBe(7);
    expect(actions()).not.toContain('teardown');
  });

  it('stops replication for the operation and starts it again, also when the operation throws', async () => {
    await startLanSync(db, HUB, CLINIC);
    await expect(
      withLanSyncSuspended(async () => {
        expect(isReplicating()).toBe(false);
        await startLanSync(db, HUB, CLINIC);
        expect(actions()).toContain('start-blocked-suspended');
        throw new Error('restore failed');
      }),
    ).rejects.toThrow('restore failed');
    expect(isReplicating()).toBe(true);
    expect(currentTarget()?.hubBaseUrl).toBe(HUB);
  });
});

describe('wireSyncRuntime', () => {
  it('wires a database once and follows the native election for the current clinic', async () => {
    const { wireSyncRuntime } = await import('../../src/lib/sync/runtime');
    const handlers = new Map<string, (e: { event: string; payload: unknown }) => void>();
    (globalThis as { window: { __MORVID__: { listen: unknown } } }).window.__MORVID__.listen = async (
      event: string,
      handler: (e: { event: string; payload: unknown }) => void,
    ) => {
      handlers.set(event, handler);
      return () => handlers.delete(event);
    };
    await db.close();
    db = await openSyncedDatabase('dev-b');
    const dispose = wireSyncRuntime(db);
    expect(wireSyncRuntime(db)).toBe(dispose);
    await until(() => handlers.size, (n) => n === 2);
    handlers.get('mdns-election-promote')?.({ event: 'mdns-election-promote', payload: { clinicId: 'another-clinic', reason: 'x' } });
    expect(logs.some((l) => (l[1] as { action?: string }).action === 'election-promote-received')).toBe(true);
    dispose();
    expect(handlers.size).toBe(0);
  });
});
