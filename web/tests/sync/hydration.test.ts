// Hydration of a patient this device does not hold: "present" only once the patient and their
// visits are written here (a refused write queues the request), and a queued request is fetched
// again when sync starts, not on every update of the sync status.
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import type { ClinicDatabase } from '../../src/db/collections';
import { getClinicId } from '../../src/lib/identity/clinicId';
import { hydratePatient, queuedHydrations, resetHydrationQueue } from '../../src/lib/sync/hydration';
import { saveLanHost } from '../../src/lib/sync/lanHostStore';
import { syncStatus } from '../../src/lib/sync/status/syncStatus';
import { sampleDocs } from '../db/helpers';
import { FakeHub } from './fakeHub';
import { closeEngineTest, openEngineTest, until } from './engineHarness';

let hub: FakeHub;
let db: ClinicDatabase;

const setState = (state: 'idle' | 'syncing') => syncStatus.next({ ...syncStatus.getValue(), state });
const fetches = () => hub.calls.filter((c) => c.cmd === 'lan_sync_pull' && c.args.filterMode === 'single-doc').length;

beforeEach(async () => {
  hub = new FakeHub();
  db = await openEngineTest(hub);
  setState('idle');
  saveLanHost({ deviceId: 'hub-host', clinicId: getClinicId(), ip: '127.0.0.1', port: 4242, lastSeen: Date.now() });
  hub.put('patients', { ...sampleDocs().patients, id: 'p-h', hlc: '1:0:hub' });
  hub.put('visits', { ...sampleDocs().visits, id: 'v-h', patientId: 'p-h', hlc: '1:1:hub' });
});

afterEach(async () => {
  resetHydrationQueue();
  await closeEngineTest(db);
});

describe('hydratePatient', () => {
  it('is "present" only once every document is written here; a refused write queues it', async () => {
    const storage = db.visits.storageInstance.originalStorageInstance as unknown as {
      bulkWrite: (rows: { document: { id: string } }[], context: string) => Promise<{ error: unknown[]; success?: unknown }>;
    };
    const inner = storage.bulkWrite.bind(storage);
    let refuse = true;
    storage.bulkWrite = async (rows, context) =>
      refuse ? { error: rows.map((r) => ({ isError: true, status: 500, documentId: r.document.id, writeRow: r })) } : inner(rows, context);
    expect((await hydratePatient(db, 'p-h')).status).toBe('queued');
    expect(queuedHydrations()).toEqual(['p-h']);
    expect(await db.patients.findOne('p-h').exec()).toBeNull();
    refuse = false;
    setState('syncing');
    await until(() => db.patients.findOne('p-h').exec(), (p) => p !== null);
    expect(await db.visits.findOne('v-h').exec()).not.toBeNull();
    expect(queuedHydrations()).toEqual([]);
  });

  it('a queued request is fetched again when sync starts, not on every status update', async () => {
    hub.fail('lan_sync_pull', 'connection refused', 1000);
    setState('syncing');
    expect((await hydratePatient(db, 'p-h')).status).toBe('queued');
    const before = fetches();
    for (let i = 0; i < 20; i++) {
      syncStatus.next({ ...syncStatus.getValue(), lastSyncedAt: Date.now() + i });
      await new Promise((r) => setTimeout(r, 5));
    }
    expect(fetches()).toBe(before);
    setState('idle');
    setState('syncing');
    await until(fetches, (n) => n > before);
    await new Promise((r) => setTimeout(r, 50));
    expect(fetches()).toBe(before + 1);
  });
});
