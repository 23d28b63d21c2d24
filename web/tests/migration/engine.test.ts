// The migration engine on real old-version storages: derived fields, the walk-in split, cancel and
// restart migrating each record exactly once, two drain passes, and the refusal without a backup.
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import type { ClinicDatabase } from '../../src/db/collections';
import { CHECKPOINT_DATABASE_NAME, readCheckpoint } from '../../src/lib/migration/checkpoint';
import { collectionNeedsMigration, createMigrationEngine, NO_VERIFIED_BACKUP, type EngineEvent } from '../../src/lib/migration/engine';
import { splitWalkInStatus } from '../../src/lib/migration/strategies';
import { buildSearchTokens, computePhoneLastFour } from '../../src/lib/normalize';
import { CATALOG_DATABASE_NAME } from '../../src/lib/backup/catalog';
import {
  baseMemoryStorage,
  catalogued,
  oldAppointment,
  oldPatient,
  openClinic,
  storedDocs,
  slowWrites,
  writeOldDatabase,
} from './fixture';

function deleteIdb(name: string): Promise<void> {
  return new Promise((resolve) => {
    const r = indexedDB.deleteDatabase(name);
    r.onsuccess = r.onerror = r.onblocked = () => resolve();
  });
}

let dbName = '';
let open: ClinicDatabase | null = null;
beforeEach(async () => {
  await deleteIdb(CHECKPOINT_DATABASE_NAME);
  await deleteIdb(CATALOG_DATABASE_NAME);
  dbName = `mig${Math.random().toString(36).slice(2, 8)}`;
});
afterEach(async () => {
  await open?.close();
  open = null;
});

function collect(engine: { progress$: { subscribe: (f: (e: EngineEvent | null) => void) => unknown } }): EngineEvent[] {
  const events: EngineEvent[] = [];
  engine.progress$.subscribe((e) => e && events.push(e));
  return events;
}

describe('walk-in split', () => {
  it.each([
    [{ isWalkIn: true, status: 'waiting' }, 'checked_in', 'waiting'],
    [{ isWalkIn: true, status: 'called' }, 'checked_in', 'called'],
    [{ isWalkIn: true, status: 'being_seen' }, 'checked_in', 'being_seen'],
    [{ isWalkIn: true, status: 'left' }, 'cancelled', 'left'],
    [{ isWalkIn: true, status: 'completed' }, 'completed', 'completed'],
    [{ isWalkIn: false, status: 'called' }, 'called', null],
    [{ isWalkIn: false, status: 'booked' }, 'booked', null],
  ])('%o → status %s, walkinStatus %s', (doc, status, walkinStatus) => {
    expect(splitWalkInStatus(doc)).toMatchObject({ status, walkinStatus });
  });
});

describe('the migration engine', () => {
  it('migrates an old-version database with every derived field', async () => {
    const base = baseMemoryStorage();
    const patients = Array.from({ length: 1200 }, (_, i) => oldPatient(i));
    const bare = [oldPatient(5000), oldPatient(5001)];
    const appointments = [
      oldAppointment(1, 'called', true),
      oldAppointment(2, 'booked', false),
      oldAppointment(3, 'left', true),
      ...Array.from({ length: 300 }, (_, i) => oldAppointment(100 + i, 'booked', false)),
    ];
    await writeOldDatabase(dbName, base, {
      patients: { version: 2, docs: patients, deletedIds: [patients[3].id as string, patients[7].id as string], withoutDeleted: bare },
      appointments: { version: 1, docs: appointments },
    });
    const db = (open = await openClinic(dbName, base));
    expect(await collectionNeedsMigration(db.patients)).toBe(true);
    const before = Date.now();
    const entry = await catalogued();
    const engine = createMigrationEngine(db, ['patients', 'appointments'], { backup: entry, sourceVersions: { patients: 2, appointments: 1 } });
    const events = collect(engine);
    await engine.start();

    expect(events.at(-1)).toEqual({ type: 'done' });
    expect(await collectionNeedsMigration(db.patients)).toBe(false);
    expect(await collectionNeedsMigration(db.appointments)).toBe(false);
    const stored = await storedDocs(db, 'patients');
    expect(stored).toHaveLength(1202);
    expect(stored.filter((d) => d._deleted === true).map((d) => d.id).sort()).toEqual([patients[3].id, patients[7].id]);
    const p = stored.find((d) => d.id === 'p-005000')!;
    expect(p).toMatchObject({
      _deleted: false,
      deletedAt: null,
      importSessionId: '',
      dedupKeyHash: '',
      searchTokens: buildSearchTokens(String(oldPatient(5000).fullName), 'محمد', ''),
      phoneLastFour: computePhoneLastFour(String(oldPatient(5000).phone)),
    });
    expect(p.updatedAt as number).toBeGreaterThanOrEqual(before);

    const appts = await storedDocs(db, 'appointments');
    expect(appts).toHaveLength(303);
    const byId = new Map(appts.map((a) => [a.id, a]));
    expect(byId.get('a-000001')).toMatchObject({ status: 'checked_in', walkinStatus: 'called', deletedAt: null });
    expect(byId.get('a-000002')).toMatchObject({ status: 'booked', walkinStatus: null });
    expect(byId.get('a-000003')).toMatchObject({ status: 'cancelled', walkinStatus: 'left' });

    const checkpoint = await readCheckpoint();
    expect(checkpoint?.backupSha256).toBe(entry.sha256);
    expect(checkpoint?.collections.patients).toMatchObject({ status: 'done', handledDocs: 1202, totalDocs: 1202, sourceVersion: 2, targetVersion: 11 });
    expect(events.filter((e) => e.type === 'checkpoint-persisted').length).toBeGreaterThan(2);
  });

  it('cancelled after a batch and started again, migrates every record exactly once', async () => {
    const base = baseMemoryStorage();
    const patients = Array.from({ length: 2000 }, (_, i) => oldPatient(i));
    await writeOldDatabase(dbName, base, { patients: { version: 9, docs: patients } });
    const db = (open = await openClinic(dbName, slowWrites(base, 5)));
    const entry = await catalogued();
    const first = createMigrationEngine(db, ['patients'], { backup: entry });
    const events = collect(first);
    const sub = first.progress$.subscribe((e) => {
      if (e?.type === 'checkpoint-persisted' && e.handledDocs > 0) first.cancel();
    });
    await first.start();
    (sub as { unsubscribe: () => void }).unsubscribe();
    expect(events.some((e) => e.type === 'cancelled')).toBe(true);
    expect(events.some((e) => e.type === 'done')).toBe(false);
    expect(await collectionNeedsMigration(db.patients)).toBe(true);
    const partial = (await storedDocs(db, 'patients')).filter((d) => d._deleted !== true).length;
    expect(partial).toBeGreaterThan(0);
    expect(partial).toBeLessThan(2000);

    const second = createMigrationEngine(db, ['patients'], { backup: entry });
    const again = collect(second);
    await second.start();
    expect(again.at(-1)).toEqual({ type: 'done' });
    const stored = await storedDocs(db, 'patients');
    const live = stored.filter((d) => d._deleted !== true);
    expect(live.map((d) => d.id).sort()).toEqual(patients.map((d) => d.id).sort());
    expect(stored).toHaveLength(2000);
    const done = again.filter((e) => e.type === 'run-status' && e.status === 'DONE');
    expect(done.at(-1)).toMatchObject({ count: { handled: 2000, total: 2000 } });
  });

  it('writes one storage call per batch of 50, keeps each record\'s write time, and leaves no progress storage', async () => {
    const base = baseMemoryStorage();
    const patients = Array.from({ length: 260 }, (_, i) => oldPatient(i));
    const writes: number[] = [];
    const created: string[] = [];
    const before = new Map<string, number>();
    type Row = { document: { id: string; _meta: { lwt: number } } };
    const counting = Object.assign({}, base, {
      async createStorageInstance(params: { collectionName: string; schema: { version: number } }) {
        created.push(params.collectionName);
        const instance = (await base.createStorageInstance(params as never)) as unknown as { bulkWrite: (rows: Row[], context: string) => Promise<unknown> };
        const bulkWrite = instance.bulkWrite.bind(instance);
        instance.bulkWrite = (rows, context) => {
          if (context === 'rx-migration-copy') writes.push(rows.length);
          if (params.collectionName === 'patients' && params.schema.version === 9) for (const r of rows) before.set(r.document.id, r.document._meta.lwt);
          return bulkWrite(rows, context);
        };
        return instance;
      },
    }) as never;
    await writeOldDatabase(dbName, counting, { patients: { version: 9, docs: patients } });
    created.length = 0;
    const db = (open = await openClinic(dbName, counting));
    await createMigrationEngine(db, ['patients'], { backup: await catalogued() }).start();
    expect(writes).toEqual([50, 50, 50, 50, 50, 10]);
    const stored = await storedDocs(db, 'patients');
    expect(stored).toHaveLength(260);
    for (const d of stored) expect((d._meta as { lwt: number }).lwt).toBe(before.get(d.id as string));
    expect(created.filter((n) => n.startsWith('rx-migration-state-meta-patients'))).toEqual(['rx-migration-state-meta-patients-9']);
  });

  it('drains two earlier versions and keeps the deleted records the first pass migrated', async () => {
    const base = baseMemoryStorage();
    const first = Array.from({ length: 120 }, (_, i) => oldPatient(i));
    const second = Array.from({ length: 80 }, (_, i) => oldPatient(1000 + i));
    await writeOldDatabase(dbName, base, { patients: { version: 9, docs: first, deletedIds: ['p-000004', 'p-000009'] } });
    await writeOldDatabase(dbName, base, { patients: { version: 10, docs: second } });
    const db = (open = await openClinic(dbName, base));
    const engine = createMigrationEngine(db, ['patients'], { backup: await catalogued() });
    const events = collect(engine);
    await engine.start();
    expect(events.at(-1)).toEqual({ type: 'done' });
    const runs = new Set(events.filter((e) => e.type === 'run-status' && e.status === 'DONE').map((e) => (e as { count: { total: number } }).count.total));
    expect(runs).toEqual(new Set([120, 80]));
    const stored = await storedDocs(db, 'patients');
    expect(stored).toHaveLength(200);
    expect(stored.filter((d) => d._deleted === true).map((d) => d.id).sort()).toEqual(['p-000004', 'p-000009']);
  });

  it.each([
    ['an empty digest', { path: '/x', sha256: '' }, true],
    ['no digest', { path: '/x' }, true],
    ['an empty catalog', { path: '/x', sha256: 'ab'.repeat(32) }, false],
  ])('refuses to start with %s and touches nothing', async (_label, backup, withCatalog) => {
    const base = baseMemoryStorage();
    await writeOldDatabase(dbName, base, { patients: { version: 10, docs: [oldPatient(1)] } });
    const db = (open = await openClinic(dbName, base));
    if (withCatalog) await catalogued();
    const engine = createMigrationEngine(db, ['patients'], { backup });
    await expect(engine.start()).rejects.toThrow(NO_VERIFIED_BACKUP);
    expect(await collectionNeedsMigration(db.patients)).toBe(true);
    expect(await readCheckpoint()).toBeNull();
  });
});
