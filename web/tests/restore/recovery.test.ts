// Bringing records back after something went wrong: a clinic's backup opened on a new computer with
// the clinic password it was made under, the first-run road that sets the computer up as that
// clinic, a backup written before a schema migration restored after it (both modes: the records
// are migrated, search and the duplicate check find them), and a full restore that removes a
// patient takes its visits and appointments with it.
import 'fake-indexeddb/auto';
import './memoryLocalStorage';
import { join } from 'node:path';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { ClinicDatabase } from '../../src/db/collections';
import { findLive } from '../../src/db/access';
import { closeClinicDatabase, setClinicBaseStorageForTests } from '../../src/db/database';
import { writeDocumentsAtStorage } from '../../src/db/storageWrite';
import { writeV2BackupNative } from '../../src/lib/backup/writer';
import { computeDedupKeyHash, deriveDedupHmacKey, findCandidatesByHash } from '../../src/lib/dedup';
import { unlockReturning } from '../../src/lib/boot/openSequence';
import { claimClinicId, getClinicId } from '../../src/lib/identity/clinicId';
import { clearBootstrapRecord, mergeBootstrapRecord, readBootstrapRecord } from '../../src/lib/keys/bootstrapStore';
import { deriveDbPassword, sha256Hex } from '../../src/lib/keys/keyMaterial';
import { sessionDbPassword } from '../../src/lib/keys/resolve';
import { restoreClinicFromBackup } from '../../src/lib/restore/clinicFromBackup';
import { RESTORE_MARKER_KEY, hasRestoreMarker } from '../../src/lib/restore/marker';
import { inspectPicked, pickedClinicId, restorePicked, unlockPicked } from '../../src/lib/restore/pickedBackup';
import { createPatientIndex, searchPatients } from '../../src/lib/search/searchIndex';
import { toIndexDocument } from '../../src/lib/search/patientIndexSource';
import { memoryStorage, sampleDocs, samplePatient } from '../db/helpers';
import { installNodeShell, type NodeShell } from '../backup/nodeShell';
import { assemble, v2Parts } from '../backup/v2Fixture';
import { openRestoreDb } from './restoreDb';

const CLINIC_PASSWORD = 'clinic-pass-2024';
const SALT_A = '0123456789abcdef0123456789abcdef';
const CLINIC_A = 'mv-ABCD-EFGH-JKMN';
const T = 1_750_000_000_000;

let shell: NodeShell;

function backupPath(name = 'a.morvid'): string {
  const folder = join(shell.documents, 'Morvid', 'backups');
  mkdirSync(folder, { recursive: true });
  return join(folder, name);
}

beforeEach(async () => {
  shell = installNodeShell();
  localStorage.removeItem(RESTORE_MARKER_KEY);
  await clearBootstrapRecord();
  sessionDbPassword.next(null);
  setClinicBaseStorageForTests(memoryStorage());
  vi.spyOn(console, 'info').mockImplementation(() => {});
});

afterEach(async () => {
  await closeClinicDatabase();
  setClinicBaseStorageForTests(undefined);
  shell.dispose();
  vi.restoreAllMocks();
});

/** Computer A: a kdVersion 1 clinic with patients and visits, backed up to its destination folder. */
async function backupOnComputerA(): Promise<{ path: string; dbPasswordA: string; patients: string[]; visits: string[] }> {
  const dbPasswordA = await deriveDbPassword(CLINIC_PASSWORD, SALT_A);
  await mergeBootstrapRecord({ isSetUp: true, salt: SALT_A, kdVersion: 1, keyHash: await sha256Hex(dbPasswordA) });
  await claimClinicId(CLINIC_A);
  const a = await openRestoreDb('computer-a');
  const patients = ['p1', 'p2', 'p3'];
  await writeDocumentsAtStorage(a.patients, patients.map((id, i) => samplePatient(id, { fullName: `مريض ${i}`, hlc: `${T}:0:dev-a` })) as never, {
    context: 'test-seed',
    storedVersion: 'replace',
  });
  const visits = ['v1', 'v2'];
  for (const id of visits) await a.visits.insert({ ...sampleDocs().visits, id, patientId: 'p1' } as never);
  const path = backupPath();
  await writeV2BackupNative(a, path, dbPasswordA);
  await a.close();
  return { path, dbPasswordA, patients, visits };
}

describe("a clinic's backup on a new computer", () => {
  it('opens only with the clinic password it was made under, each refusal with its own reason', async () => {
    const { path } = await backupOnComputerA();
    // Computer B: set up anew with the same clinic password, so another salt and database password.
    await clearBootstrapRecord();
    sessionDbPassword.next(await deriveDbPassword(CLINIC_PASSWORD, 'fedcba9876543210fedcba9876543210'));
    const picked = await inspectPicked({ kind: 'native', path });
    expect(await unlockPicked(picked, '')).toEqual({ ok: false, refusal: 'restoreFile.needsPassword' });
    expect(await unlockPicked(picked, 'another-password')).toEqual({ ok: false, refusal: 'restoreFile.wrongPassword' });
    const opened = await unlockPicked(picked, CLINIC_PASSWORD);
    expect(opened).toMatchObject({ ok: true, via: 'clinic-password' });
    expect(await pickedClinicId(picked, (opened as { key: string }).key)).toBe(CLINIC_A);
  });

  it('tells a damaged first frame from a wrong password by trying a second frame', async () => {
    const { path, dbPasswordA } = await backupOnComputerA();
    sessionDbPassword.next(dbPasswordA);
    const bytes = readFileSync(path);
    const firstFrameBody = 9 + bytes.readUInt32BE(5) + 4;
    bytes[firstFrameBody + 24] ^= 0x01; // one bit of the first frame's ciphertext
    writeFileSync(path, bytes);
    const picked = await inspectPicked({ kind: 'native', path });
    // The session's key opens the second frame: the file is damaged, the key is right.
    expect(await unlockPicked(picked, '')).toEqual({ ok: false, refusal: 'restoreFile.damaged' });
    sessionDbPassword.next(await deriveDbPassword(CLINIC_PASSWORD, 'fedcba9876543210fedcba9876543210'));
    expect(await unlockPicked(picked, 'another-password')).toEqual({ ok: false, refusal: 'restoreFile.wrongPassword' });
    expect(await unlockPicked(picked, CLINIC_PASSWORD)).toEqual({ ok: false, refusal: 'restoreFile.damaged' });
  });

  it('sets a first-run computer up as that clinic: every record there, and the clinic password unlocks it', async () => {
    const a = await backupOnComputerA();
    await clearBootstrapRecord();
    const picked = await inspectPicked({ kind: 'native', path: a.path });
    const unlocked = await unlockPicked(picked, CLINIC_PASSWORD);
    if (!unlocked.ok) throw new Error(unlocked.refusal);
    const restored = await restoreClinicFromBackup(picked, CLINIC_PASSWORD, unlocked.key);

    expect(restored.result).toMatchObject({ failed: 0 });
    expect(hasRestoreMarker()).toBe(false);
    expect((await findLive(restored.db.patients).exec()).map((d) => d.id).sort()).toEqual(a.patients);
    expect((await findLive(restored.db.visits).exec()).map((d) => d.id).sort()).toEqual(a.visits);
    expect(getClinicId()).toBe(CLINIC_A);
    const record = await readBootstrapRecord();
    expect(record).toMatchObject({ isSetUp: true, salt: SALT_A, kdVersion: 1, keyHash: await sha256Hex(a.dbPasswordA), clinicId: CLINIC_A });
    expect(restored.recoveryKey).toMatch(/^[A-Z0-9]{32}$/);

    // The next start: computer A's clinic password opens the database.
    await closeClinicDatabase();
    const reopened = await unlockReturning((await readBootstrapRecord())!, CLINIC_PASSWORD);
    expect(await reopened.patients.count().exec()).toBe(a.patients.length);
  });
});

/** Records as a program of an older schema wrote them: patients without the derived fields, a walk-in's queue state in status. */
function oldShapeData() {
  const oldPatient = (id: string, fullName: string, phone: string) => ({
    id,
    fullName,
    fatherName: 'محمود',
    phone,
    clinicId: 'c1',
    createdAt: T,
    updatedAt: T + 5,
    hlc: `${T + 5}:0:dev-old`,
  });
  const { queueEntryTime: _q, delayMinutes: _d, walkinStatus: _w, deletedAt: _x, ...appointment } = sampleDocs().appointments as Record<string, unknown>;
  void _q;
  void _d;
  void _w;
  void _x;
  return {
    patients: [oldPatient('op1', 'أحمد الخطيب', '0944123456'), oldPatient('op2', 'سلمى حداد', '0933777111')],
    appointments: [{ ...appointment, id: 'oa1', patientId: 'op1', isWalkIn: true, status: 'waiting', updatedAt: T + 5, hlc: `${T + 5}:0:dev-old` }],
  };
}

describe('a backup written before a schema migration, restored after it', () => {
  let db: ClinicDatabase;
  beforeEach(async () => {
    await mergeBootstrapRecord({ isSetUp: true });
    db = await openRestoreDb('old-schema');
    sessionDbPassword.next(CLINIC_PASSWORD);
  });
  afterEach(() => db.close());

  it.each(['full', 'merge'] as const)('in %s mode yields current records that search and the duplicate check find', async (mode) => {
    // A file of the old program: no schemaVersions member in its header.
    const parts = await v2Parts(oldShapeData(), { passphrase: CLINIC_PASSWORD });
    expect(parts.header.schemaVersions).toBeUndefined();
    const path = backupPath('old.morvid');
    writeFileSync(path, assemble(parts));
    const picked = await inspectPicked({ kind: 'native', path });
    const unlocked = await unlockPicked(picked, '');
    if (!unlocked.ok) throw new Error(unlocked.refusal);
    const result = await restorePicked(db, picked, unlocked.key, mode, 'st1', 'c1');
    expect(result).toMatchObject({ restored: 3, failed: 0 });

    const appointment = (await db.appointments.findOne('oa1').exec())!.toJSON() as Record<string, unknown>;
    expect(appointment).toMatchObject({ status: 'checked_in', walkinStatus: 'waiting', queueEntryTime: null, delayMinutes: null, updatedAt: T + 5, hlc: `${T + 5}:0:dev-old` });

    const patients = (await findLive(db.patients).exec()).map((d) => d.toJSON() as Record<string, unknown>);
    for (const p of patients) expect(p).toMatchObject({ importSessionId: '', deletedAt: null, updatedAt: T + 5 });
    const index = createPatientIndex(patients.map((p) => toIndexDocument(p as never)));
    expect(searchPatients(index, 'احمد', { searchType: 'name', limit: 10 })).toEqual(['op1']);
    expect(searchPatients(index, '7111', { searchType: 'phone', limit: 10 })).toEqual(['op2']);

    // The duplicate check: the restore fills the blind index of what it wrote.
    const key = await deriveDedupHmacKey(CLINIC_PASSWORD);
    const hash = await computeDedupKeyHash(key, { fullName: 'أحمد الخطيب', fatherName: 'محمود', phone: '0944123456' });
    expect((await findCandidatesByHash(db.patients, [hash])).get(hash)).toBe('op1');
  });

  it('reads a header that names its versions, and one written now stays readable', async () => {
    const old = oldShapeData();
    const parts = await v2Parts(old, { passphrase: CLINIC_PASSWORD });
    parts.header.schemaVersions = { patients: 2, appointments: 1 };
    const path = backupPath('named.morvid');
    writeFileSync(path, assemble(parts));
    const picked = await inspectPicked({ kind: 'native', path });
    expect(picked.metadata.schemaVersions).toEqual({ patients: 2, appointments: 1 });
    await restorePicked(db, picked, CLINIC_PASSWORD, 'full', 'st1', 'c1');
    expect((await db.appointments.findOne('oa1').exec())!.toJSON()).toMatchObject({ walkinStatus: 'waiting', status: 'checked_in' });

    const again = backupPath('now.morvid');
    await writeV2BackupNative(db, again, CLINIC_PASSWORD);
    const reread = await inspectPicked({ kind: 'native', path: again });
    expect(reread.metadata.schemaVersions).toMatchObject({ patients: db.patients.schema.version, appointments: db.appointments.schema.version });
    expect(await restorePicked(db, reread, CLINIC_PASSWORD, 'merge', 'st1', 'c1')).toMatchObject({ failed: 0, restored: 0, updated: 0 });
  });
});

describe('a full restore that removes a patient', () => {
  it('removes its visits and appointments too, even when the backup holds none', async () => {
    await mergeBootstrapRecord({ isSetUp: true });
    const db = await openRestoreDb('dependents');
    try {
      sessionDbPassword.next(CLINIC_PASSWORD);
      await writeDocumentsAtStorage(db.patients, [samplePatient('p1', { hlc: `${T}:0:dev-a` })] as never, { context: 'test-seed', storedVersion: 'replace' });
      const path = backupPath('patients-only.morvid');
      await writeV2BackupNative(db, path, CLINIC_PASSWORD);
      // After the backup: a patient with a visit and an appointment, and a visit of p1.
      await db.patients.insert(samplePatient('p-new') as never);
      await db.visits.insert({ ...sampleDocs().visits, id: 'v-new', patientId: 'p-new' } as never);
      await db.visits.insert({ ...sampleDocs().visits, id: 'v-p1', patientId: 'p1' } as never);
      await db.appointments.insert({ ...sampleDocs().appointments, id: 'a-new', patientId: 'p-new' } as never);

      const picked = await inspectPicked({ kind: 'native', path });
      const result = await restorePicked(db, picked, CLINIC_PASSWORD, 'full', 'st1', 'c1');
      expect(result.failed).toBe(0);
      expect((await findLive(db.patients).exec()).map((d) => d.id)).toEqual(['p1']);
      expect((await findLive(db.visits).exec()).map((d) => d.id)).toEqual(['v-p1']);
      expect(await findLive(db.appointments).exec()).toHaveLength(0);
    } finally {
      await db.close();
    }
  });
});
