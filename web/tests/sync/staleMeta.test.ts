// Removing the checkpoint storages that earlier hub instances left behind: the current and the
// legacy storage stay, every other one is deregistered and removed, a hung removal is abandoned.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { addConnectedStorageToCollection, getAllCollectionDocuments, normalizeMangoQuery, prepareQuery } from 'rxdb';
import { replicateRxCollection } from 'rxdb/plugins/replication';
import type { ClinicDatabase } from '../../src/db/collections';
import { createClinicDatabase } from '../../src/db/database';
import { cleanupStaleReplicationMeta } from '../../src/lib/sync/replication/staleMeta';
import { checkpointStorageName, legacyReplicationIdentifier, replicationIdentifier } from '../../src/lib/sync/replication/identifiers';
import { metaSchemaOf, openMetaStorage, prepareInstanceStorage } from '../../src/lib/sync/replication/bases';
import { PASSWORD, memoryStorage, sampleDocs } from '../db/helpers';

const CLINIC = 'mv-ABCD-EFGH-JKMN';
let db: ClinicDatabase;
let seq = 0;
let logs: Record<string, unknown>[];

async function leaveCheckpointStorage(identifier: string): Promise<void> {
  const replication = replicateRxCollection({
    replicationIdentifier: identifier,
    collection: db.visits as never,
    live: false,
    waitForLeadership: false,
    pull: { handler: async () => ({ documents: [], checkpoint: undefined }) },
  });
  await replication.awaitInitialReplication();
  await replication.cancel();
}

/** A checkpoint storage holding these visits as bases, written at `lwt`. */
async function leaveBases(identifier: string, docs: Record<string, unknown>[], lwt: number): Promise<void> {
  const name = await checkpointStorageName(db, 'visits', identifier);
  const schema = metaSchemaOf(db.visits as never);
  await addConnectedStorageToCollection(db.visits as never, name, schema as never);
  const instance = await openMetaStorage(db, name, schema);
  await instance.bulkWrite(
    docs.map((doc) => ({
      document: { id: `${String(doc.id)}|0`, isCheckpoint: '0', itemId: String(doc.id), docData: doc, _deleted: false, _attachments: {}, _meta: { lwt }, _rev: '1-test' },
    })) as never,
    'test',
  );
  await instance.close();
}

async function basesIn(identifier: string): Promise<Record<string, unknown>> {
  const name = await checkpointStorageName(db, 'visits', identifier);
  const docs = await getAllCollectionDocuments(db.internalStore);
  const record = docs.find((d) => (d.data as { name: string }).name === 'visits');
  const connected = (record?.data as unknown as { connectedStorages: { collectionName: string }[] }).connectedStorages;
  if (!connected.some((s) => s.collectionName === name)) return {};
  const instance = await openMetaStorage(db, name, metaSchemaOf(db.visits as never));
  const rows = await instance.findDocumentsById(['v1|0', 'v2|0'], false);
  await instance.close();
  return Object.fromEntries(rows.map((r) => [r.itemId, (r.docData as { diagnosis?: unknown }).diagnosis]));
}

/** Every base in one checkpoint storage, by document, from its rows. */
async function allBasesIn(name: string): Promise<Record<string, unknown>> {
  const instance = await openMetaStorage(db, name, metaSchemaOf(db.visits as never));
  const schema = instance.schema as never;
  const rows = await instance.query(prepareQuery(schema, normalizeMangoQuery(schema, { selector: { isCheckpoint: '0' } } as never)));
  await instance.close();
  return Object.fromEntries((rows.documents as { itemId: string; docData?: { diagnosis?: unknown } }[]).map((r) => [r.itemId, r.docData?.diagnosis]));
}

/** From now on, every carry into this nonce's storage fails, as when the program closes meanwhile. */
async function failCarriesInto(nonce: string): Promise<void> {
  const target = await checkpointStorageName(db, 'visits', replicationIdentifier(CLINIC, 'visits', nonce));
  const create = db.storage.createStorageInstance.bind(db.storage);
  vi.spyOn(db.storage, 'createStorageInstance').mockImplementation(async (params) => {
    const instance = await create(params);
    if (params.collectionName === target) {
      const write = instance.bulkWrite.bind(instance);
      instance.bulkWrite = (rows, context) => (context === 'morvid-carry-bases' ? Promise.reject(new Error('closed')) : write(rows, context));
    }
    return instance;
  });
}

const visit = (id: string, diagnosis: string) => ({ ...sampleDocs().visits, id, diagnosis, treatment: 'راحة', _deleted: false });

async function connectedStorages(): Promise<string[]> {
  const docs = await getAllCollectionDocuments(db.internalStore);
  const record = docs.find((d) => (d.data as { name: string }).name === 'visits');
  return ((record?.data as { connectedStorages: { collectionName: string }[] }).connectedStorages ?? []).map((s) => s.collectionName);
}

beforeEach(async () => {
  logs = [];
  vi.spyOn(console, 'info').mockImplementation((_prefix, fields) => void logs.push(fields as Record<string, unknown>));
  db = await createClinicDatabase(PASSWORD, { name: `meta${++seq}`, baseStorage: memoryStorage(), multiInstance: false });
});

afterEach(async () => {
  await db.close();
  vi.restoreAllMocks();
});

describe('cleanupStaleReplicationMeta', () => {
  it('spares the current and the legacy storage and removes the others', async () => {
    for (const nonce of ['A', 'B', 'C']) await leaveCheckpointStorage(replicationIdentifier(CLINIC, 'visits', nonce));
    await leaveCheckpointStorage(legacyReplicationIdentifier(CLINIC, 'visits'));
    expect(await connectedStorages()).toHaveLength(4);
    const result = await cleanupStaleReplicationMeta(db, CLINIC, 'visits', { kind: 'live', bootNonce: 'C' });
    expect(result).toEqual({ removedCount: 2, keptCurrent: true, keptLegacy: true });
    const kept = await connectedStorages();
    expect(kept.sort()).toEqual(
      [
        await checkpointStorageName(db, 'visits', replicationIdentifier(CLINIC, 'visits', 'C')),
        await checkpointStorageName(db, 'visits', legacyReplicationIdentifier(CLINIC, 'visits')),
      ].sort(),
    );
    expect(logs.filter((l) => l.action === 'stale-meta-removed')).toHaveLength(2);
    expect(logs.at(-1)).toMatchObject({ action: 'stale-meta-cleanup-summary', collection: 'visits', removedCount: 2 });
  });

  it('finds no storage of a new hub instance yet', async () => {
    await leaveCheckpointStorage(replicationIdentifier(CLINIC, 'visits', 'A'));
    expect(await cleanupStaleReplicationMeta(db, CLINIC, 'visits', { kind: 'live', bootNonce: 'B' })).toEqual({
      removedCount: 1,
      keptCurrent: false,
      keptLegacy: false,
    });
  });

  it('reads and removes nothing without a known nonce, or while replication runs', async () => {
    await leaveCheckpointStorage(replicationIdentifier(CLINIC, 'visits', 'A'));
    const none = { removedCount: 0, keptCurrent: false, keptLegacy: false };
    expect(await cleanupStaleReplicationMeta(db, CLINIC, 'visits', { kind: 'unknown' })).toEqual(none);
    expect(await cleanupStaleReplicationMeta(db, CLINIC, 'visits', { kind: 'live', bootNonce: 'B' }, () => false)).toEqual(none);
    expect(await connectedStorages()).toHaveLength(1);
    expect(logs.map((l) => l.action)).toContain('stale-meta-cleanup-skipped-not-idle');
  });

  it('counts a storage whose removal hangs as deregistered and reports the timeout', async () => {
    await leaveCheckpointStorage(replicationIdentifier(CLINIC, 'visits', 'A'));
    const create = db.storage.createStorageInstance.bind(db.storage);
    vi.spyOn(db.storage, 'createStorageInstance').mockImplementation(async (params) => {
      const instance = await create(params);
      instance.remove = () => new Promise(() => {});
      return instance;
    });
    const result = await cleanupStaleReplicationMeta(db, CLINIC, 'visits', { kind: 'live', bootNonce: 'B' }, undefined, 50);
    expect(result.removedCount).toBe(1);
    expect(logs.map((l) => l.action)).toContain('stale-meta-remove-timeout');
  });

  it('never drops a base: the last earlier instance with bases stays, the others are carried into the nonce-less storage', async () => {
    await leaveBases(replicationIdentifier(CLINIC, 'visits', 'A'), [visit('v1', 'first'), visit('v2', 'only-in-A')], 1000);
    await leaveBases(replicationIdentifier(CLINIC, 'visits', 'B'), [visit('v1', 'second')], 2000);
    const result = await cleanupStaleReplicationMeta(db, CLINIC, 'visits', { kind: 'live', bootNonce: 'C' });
    expect(result.removedCount).toBe(1);
    expect(await basesIn(replicationIdentifier(CLINIC, 'visits', 'B'))).toEqual({ v1: 'second' });
    expect(await basesIn(legacyReplicationIdentifier(CLINIC, 'visits'))).toEqual({ v1: 'first', v2: 'only-in-A' });
    expect(logs.map((l) => l.action)).toContain('stale-meta-kept-previous-instance');
  });

  it('gives a hub instance met for the first time the newest base of every document, marked for a reseed', async () => {
    await leaveBases(replicationIdentifier(CLINIC, 'visits', 'A'), [visit('v1', 'first'), visit('v2', 'only-in-A')], 1000);
    await leaveBases(replicationIdentifier(CLINIC, 'visits', 'B'), [visit('v1', 'second')], 2000);
    const prepared = await prepareInstanceStorage(db, CLINIC, db.visits as never, 'C');
    expect(prepared.seedPending).toBe(true);
    expect(await basesIn(replicationIdentifier(CLINIC, 'visits', 'C'))).toEqual({ v1: 'second', v2: 'only-in-A' });
    // The instance is known now; it stays pending until its reseed has run.
    expect((await prepareInstanceStorage(db, CLINIC, db.visits as never, 'C')).seedPending).toBe(true);
  });

  it('keeps the checkpoint storages bounded over starts that end before the clean-up, and every base in the newest', async () => {
    await leaveBases(replicationIdentifier(CLINIC, 'visits', 'A'), [visit('v1', 'first'), visit('v2', 'only-in-A')], 1000);
    await leaveBases(legacyReplicationIdentifier(CLINIC, 'visits'), [visit('v3', 'only-in-legacy')], 500);
    const counts: number[] = [];
    for (let start = 1; start <= 6; start++) {
      // Each start of the program meets a hub with a nonce of its own, and ends before the clean-up.
      const nonce = `S${start}`;
      const prepared = await prepareInstanceStorage(db, CLINIC, db.visits as never, nonce);
      expect(prepared.seedPending).toBe(true);
      counts.push((await connectedStorages()).length);
      const current = await checkpointStorageName(db, 'visits', replicationIdentifier(CLINIC, 'visits', nonce));
      expect(await allBasesIn(current)).toEqual({ v1: 'first', v2: 'only-in-A', v3: 'only-in-legacy' });
    }
    // The new storage, the nonce-less one and the one before it; never one more per start.
    expect(counts).toEqual([3, 3, 3, 3, 3, 3]);
    expect(await allBasesIn(await checkpointStorageName(db, 'visits', legacyReplicationIdentifier(CLINIC, 'visits')))).toEqual({ v3: 'only-in-legacy' });
    // A clean-up after the last start finds nothing more to remove.
    expect((await cleanupStaleReplicationMeta(db, CLINIC, 'visits', { kind: 'live', bootNonce: 'S6' })).removedCount).toBe(0);
  });

  it('removes no storage whose bases could not be carried', async () => {
    await leaveBases(replicationIdentifier(CLINIC, 'visits', 'A'), [visit('v1', 'first')], 1000);
    await leaveBases(replicationIdentifier(CLINIC, 'visits', 'B'), [visit('v2', 'second')], 2000);
    const before = (await connectedStorages()).sort();
    await failCarriesInto('C');
    await prepareInstanceStorage(db, CLINIC, db.visits as never, 'C');
    expect(logs.map((l) => l.action)).toContain('instance-bases-carry-failed');
    expect((await connectedStorages()).filter((n) => before.includes(n)).sort()).toEqual(before);
    expect(await basesIn(replicationIdentifier(CLINIC, 'visits', 'A'))).toEqual({ v1: 'first' });
  });

  it('keeps the storages bounded over starts whose carry is cut off, copying nothing from those', async () => {
    await leaveBases(replicationIdentifier(CLINIC, 'visits', 'A'), [visit('v1', 'first'), visit('v2', 'only-in-A')], 1000);
    await leaveBases(legacyReplicationIdentifier(CLINIC, 'visits'), [visit('v3', 'only-in-legacy')], 500);
    const counts: number[] = [];
    for (let start = 1; start <= 5; start++) {
      await failCarriesInto(`S${start}`);
      await prepareInstanceStorage(db, CLINIC, db.visits as never, `S${start}`);
      vi.mocked(db.storage.createStorageInstance).mockRestore();
      counts.push((await connectedStorages()).length);
    }
    expect(counts).toEqual([3, 3, 3, 3, 3]);
    expect(logs.filter((l) => l.action === 'instance-bases-carry-failed')).toHaveLength(5);
    await prepareInstanceStorage(db, CLINIC, db.visits as never, 'S6');
    const current = await checkpointStorageName(db, 'visits', replicationIdentifier(CLINIC, 'visits', 'S6'));
    expect(await allBasesIn(current)).toEqual({ v1: 'first', v2: 'only-in-A', v3: 'only-in-legacy' });
    expect((await connectedStorages()).length).toBe(3);
    // A storage whose carry ended is not taken for a cut-off one by the next start.
    await prepareInstanceStorage(db, CLINIC, db.visits as never, 'S7');
    const names = await connectedStorages();
    expect(names).toContain(current);
    expect(await allBasesIn(await checkpointStorageName(db, 'visits', replicationIdentifier(CLINIC, 'visits', 'S7')))).toEqual({
      v1: 'first',
      v2: 'only-in-A',
      v3: 'only-in-legacy',
    });
  });
});
