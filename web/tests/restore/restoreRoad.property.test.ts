// Randomized restore roads (fast-check): a random clinic, a random backup of the same clinic taken
// at another moment, a full or merge restore from the file, cut off at a random point (the user's
// cancel, or a write the storage refuses) or not at all. What must hold every time:
//  - nothing points at a record that is gone (no visit or appointment of a removed patient);
//  - a merge restore, finished or not, loses no record the clinic had;
//  - a full restore that finished holds exactly the backup's records;
//  - a restore cut off leaves the restore marker armed, and running it again finishes the job;
//  - the safety snapshot taken first brings the clinic back as it was.
// Fixed seed by default; FC_SEED=<n> FC_RUNS=<n> run others; a failure prints its seed and case.
import 'fake-indexeddb/auto';
import './memoryLocalStorage';
import fc from 'fast-check';
import { join } from 'node:path';
import { mkdirSync } from 'node:fs';
import { afterAll, beforeAll, describe, expect, it, vi } from 'vitest';
import type { ClinicDatabase } from '../../src/db/collections';
import { findLive } from '../../src/db/access';
import { writeDocumentsAtStorage } from '../../src/db/storageWrite';
import { writeV2BackupNative } from '../../src/lib/backup/writer';
import { clearBootstrapRecord, mergeBootstrapRecord } from '../../src/lib/keys/bootstrapStore';
import { RESTORE_MARKER_KEY, hasRestoreMarker } from '../../src/lib/restore/marker';
import { clearRestoredIdRegistry } from '../../src/lib/restore/registry';
import { parseBackupFileNative, type RestoreResult } from '../../src/lib/restore/restore';
import { writeSafetySnapshot } from '../../src/lib/restore/safetySnapshot';
import { sampleDocs, samplePatient } from '../db/helpers';
import { installNodeShell, type NodeShell } from '../backup/nodeShell';
import { openRestoreDb } from './restoreDb';

const KEY = 'clinic-db-password';
const T = 1_750_000_000_000;
const SEED = Number(process.env.FC_SEED ?? 47_047);
const RUNS = Number(process.env.FC_RUNS ?? 12);

interface PatientSpec {
  id: string;
  name: number;
  hlc: number;
  visits: number;
  appointment: boolean;
}

interface ClinicSpec {
  patients: PatientSpec[];
}

type Cut = { kind: 'none' } | { kind: 'cancel'; atProgress: number } | { kind: 'write-fails'; collection: 'patients' | 'visits' | 'appointments'; atCall: number };

const patientArb = fc.record({
  id: fc.constantFrom('p0', 'p1', 'p2', 'p3', 'p4', 'p5', 'p6', 'p7'),
  name: fc.integer({ min: 0, max: 99 }),
  hlc: fc.integer({ min: 1, max: 50 }),
  visits: fc.integer({ min: 0, max: 2 }),
  appointment: fc.boolean(),
});
const clinicArb: fc.Arbitrary<ClinicSpec> = fc.uniqueArray(patientArb, { selector: (p) => p.id, maxLength: 6 }).map((patients) => ({ patients }));
const cutArb: fc.Arbitrary<Cut> = fc.oneof(
  fc.constant<Cut>({ kind: 'none' }),
  fc.record({ kind: fc.constant('cancel' as const), atProgress: fc.integer({ min: 0, max: 4 }) }),
  fc.record({ kind: fc.constant('write-fails' as const), collection: fc.constantFrom('patients' as const, 'visits' as const, 'appointments' as const), atCall: fc.integer({ min: 0, max: 2 }) }),
);

/** Writes the clinic as another device would have: stamps kept, no audit rows. */
async function seedClinic(db: ClinicDatabase, spec: ClinicSpec, tag: string): Promise<void> {
  const stamp = (p: PatientSpec) => `${T + p.hlc * 1000}:0:dev-${tag}`;
  const patients = spec.patients.map((p) => samplePatient(p.id, { fullName: `مريض ${p.name}`, hlc: stamp(p), updatedAt: T + p.hlc * 1000 }));
  const visits = spec.patients.flatMap((p) =>
    Array.from({ length: p.visits }, (_, i) => ({ ...sampleDocs().visits, id: `v-${p.id}-${i}`, patientId: p.id, hlc: stamp(p), updatedAt: T + p.hlc * 1000 })),
  );
  const appointments = spec.patients
    .filter((p) => p.appointment)
    .map((p) => ({ ...sampleDocs().appointments, id: `a-${p.id}`, patientId: p.id, hlc: stamp(p), updatedAt: T + p.hlc * 1000 }));
  const options = { context: 'test-seed', storedVersion: 'replace' as const };
  if (patients.length) await writeDocumentsAtStorage(db.patients, patients as never, options);
  if (visits.length) await writeDocumentsAtStorage(db.visits, visits as never, options);
  if (appointments.length) await writeDocumentsAtStorage(db.appointments, appointments as never, options);
}

type Ids = Record<'patients' | 'visits' | 'appointments', string[]>;

async function liveIds(db: ClinicDatabase): Promise<Ids> {
  const ids = async (c: 'patients' | 'visits' | 'appointments') => (await findLive(db[c] as never).exec()).map((d) => (d as unknown as { id: string }).id).sort();
  return { patients: await ids('patients'), visits: await ids('visits'), appointments: await ids('appointments') };
}

async function orphans(db: ClinicDatabase): Promise<string[]> {
  const patients = new Set((await liveIds(db)).patients);
  const out: string[] = [];
  for (const c of ['visits', 'appointments'] as const) {
    for (const d of await findLive(db[c] as never).exec()) {
      const pid = (d as unknown as { patientId: string | null }).patientId;
      if (pid && !patients.has(pid)) out.push(`${c}/${(d as unknown as { id: string }).id}→${pid}`);
    }
  }
  return out;
}

/** Makes the collection's storage refuse its `atCall`-th write from now on (once). */
function failWrite(db: ClinicDatabase, collection: 'patients' | 'visits' | 'appointments', atCall: number): () => void {
  const storage = db[collection].storageInstance as unknown as { bulkWrite: (...args: unknown[]) => Promise<unknown> };
  const real = storage.bulkWrite;
  let calls = 0;
  storage.bulkWrite = async function (...args: unknown[]) {
    if (calls++ === atCall) throw new Error('disk refused the write');
    return real.apply(this, args);
  };
  return () => {
    storage.bulkWrite = real;
  };
}

async function restore(db: ClinicDatabase, file: string, mode: 'full' | 'merge', cut: Cut): Promise<{ result?: RestoreResult; error?: unknown }> {
  const controller = new AbortController();
  let progress = 0;
  const onProgress = () => {
    if (cut.kind === 'cancel' && progress++ === cut.atProgress) controller.abort();
  };
  const undo = cut.kind === 'write-fails' ? failWrite(db, cut.collection, cut.atCall) : () => undefined;
  try {
    return { result: await parseBackupFileNative(file, KEY, db, mode, 'st1', 'c1', onProgress, controller.signal) };
  } catch (error) {
    return { error };
  } finally {
    undo();
  }
}

const union = (a: string[], b: string[]) => [...new Set([...a, ...b])].sort();
const COLLECTIONS = ['patients', 'visits', 'appointments'] as const;

/**
 * What a finished full restore leaves: a collection the backup holds records of is
 * replaced by them; one it holds none of keeps its records, less the visits and appointments of
 * the patients the restore removed.
 */
async function expectedFull(db: ClinicDatabase, before: Ids, backup: Ids): Promise<Ids> {
  const patients = backup.patients.length > 0 ? backup.patients : before.patients;
  const kept = new Set(patients);
  const out = { patients } as Ids;
  for (const c of ['visits', 'appointments'] as const) {
    if (backup[c].length > 0) out[c] = backup[c];
    else out[c] = before[c].filter((id) => kept.has(ownerOf(id)));
  }
  void db;
  return out;
}

/** The patient a seeded visit or appointment belongs to ("v-p3-1", "a-p3"). */
const ownerOf = (id: string) => id.split('-')[1];

let shell: NodeShell;
let seq = 0;

beforeAll(() => {
  shell = installNodeShell();
  vi.spyOn(console, 'info').mockImplementation(() => {});
  vi.spyOn(console, 'warn').mockImplementation(() => {});
  vi.spyOn(console, 'error').mockImplementation(() => {});
});

afterAll(() => {
  shell.dispose();
  vi.restoreAllMocks();
});

describe('the restore road, randomized', () => {
  it('keeps every record it must, leaves no orphan, and finishes when run again', async () => {
    let cutOff = 0;
    await fc.assert(
      fc.asyncProperty(clinicArb, clinicArb, fc.constantFrom('full' as const, 'merge' as const), cutArb, async (clinic, backup, mode, cut) => {
        localStorage.removeItem(RESTORE_MARKER_KEY);
        await clearBootstrapRecord();
        await mergeBootstrapRecord({ isSetUp: true });
        clearRestoredIdRegistry();
        const folder = join(shell.documents, 'Morvid', 'backups');
        mkdirSync(folder, { recursive: true });
        const file = join(folder, `road-${++seq}.morvid`);

        const source = await openRestoreDb('road-src');
        await seedClinic(source, backup, 'b');
        await writeV2BackupNative(source, file, KEY);
        const expected = await liveIds(source);
        await source.close();

        const db = await openRestoreDb('road');
        try {
          await seedClinic(db, clinic, 'a');
          const before = await liveIds(db);
          const snapshot = await writeSafetySnapshot(db, KEY);

          const first = await restore(db, file, mode, cut);
          const after = await liveIds(db);
          expect(await orphans(db)).toEqual([]);
          const finished = first.result !== undefined && first.result.failed === 0 && !first.result.aborted;
          if (mode === 'merge') {
            for (const c of ['patients', 'visits', 'appointments'] as const) expect(after[c]).toEqual(expect.arrayContaining(before[c]));
          }
          if (finished) {
            if (mode === 'full') expect(after).toEqual(await expectedFull(db, before, expected));
            else for (const c of COLLECTIONS) expect(after[c]).toEqual(union(before[c], expected[c]));
            expect(hasRestoreMarker()).toBe(false);
          } else {
            cutOff += 1;
            // Cut off: every record is one the clinic had or one from the backup, and the marker says so.
            for (const c of ['patients', 'visits', 'appointments'] as const) expect(union(before[c], expected[c])).toEqual(expect.arrayContaining(after[c]));
            expect(hasRestoreMarker()).toBe(true);
            const again = await restore(db, file, mode, { kind: 'none' });
            expect(again.error).toBeUndefined();
            expect(again.result?.failed).toBe(0);
            const done = await liveIds(db);
            if (mode === 'full') expect(done).toEqual(await expectedFull(db, before, expected));
            else for (const c of COLLECTIONS) expect(done[c]).toEqual(union(before[c], expected[c]));
            expect(await orphans(db)).toEqual([]);
          }

          // The safety snapshot undoes it, for every collection the clinic had records in.
          const undo = await restore(db, snapshot.path, 'full', { kind: 'none' });
          expect(undo.error).toBeUndefined();
          const undone = await liveIds(db);
          for (const c of COLLECTIONS) if (before[c].length > 0) expect(undone[c]).toEqual(before[c]);
          expect(await orphans(db)).toEqual([]);
        } finally {
          await db.close();
        }
      }),
      { seed: SEED, numRuns: RUNS, endOnFailure: true },
    );
    // The runs did reach the cut-off road, not only finished restores.
    expect(cutOff).toBeGreaterThan(0);
  }, 240_000);
});
