// The commit road on a real (memory) database: visits of a failed or skipped decision are counted
// unlinked, visits of a row left out go to the patient that stands for it, an import cut off
// mid-commit is reported at the next start and finished by the same file without duplicates, and a
// randomized walk (random clinic, random file with repeated people, imported twice) never loses or
// doubles a person. FC_SEED=<n> replays a walk; a failing one prints its seed and steps.
import fc from 'fast-check';
import { afterEach, beforeAll, beforeEach, describe, expect, it } from 'vitest';
import { createClinicDatabase } from '../../src/db/database';
import { attachAuditMiddleware, ensureAuditClientId, type ClinicDatabase } from '../../src/db';
import { buildDedupKeyInput, deriveDedupHmacKey } from '../../src/lib/dedup';
import { commitImport } from '../../src/lib/import/commit';
import { findInterruptedImport, IMPORT_IN_PROGRESS_KEY, markImportInProgress } from '../../src/lib/import/interrupted';
import type { PendingVisit } from '../../src/lib/import/pendingVisits';
import { normalizeImportRow, toValidatedPatient, type ValidatedPatient } from '../../src/lib/import/rows';
import { memoryStorage, PASSWORD } from '../db/helpers';

const CLINIC = 'mv-TEST-CLIN-IC00';
const store = new Map<string, string>();
let db: ClinicDatabase;
let key: CryptoKey;
let seq = 0;

beforeAll(async () => {
  key = await deriveDedupHmacKey(PASSWORD);
  Object.assign(globalThis, {
    localStorage: { getItem: (k: string) => store.get(k) ?? null, setItem: (k: string, v: string) => void store.set(k, v), removeItem: (k: string) => void store.delete(k) },
  });
});
beforeEach(async () => {
  store.clear();
  db = await createClinicDatabase(PASSWORD, { name: `commitroad${++seq}`, baseStorage: memoryStorage(), multiInstance: false });
  await ensureAuditClientId(db);
  attachAuditMiddleware(db);
});
afterEach(async () => {
  await db.close();
});

function person(i: number, phone = `0944${String(i).padStart(6, '0')}`): ValidatedPatient {
  return toValidatedPatient(normalizeImportRow({ fullName: `مريض ${i}`, fatherName: 'سالم', phone, yearOfBirth: String(1950 + (i % 60)) }), 2026);
}

const visit = (ref: string, diagnosis = 'زكام'): PendingVisit => ({ patientId: '', sourcePatientId: ref, diagnosis });
const live = () => db.patients.find({ selector: { _deleted: false } }).exec();

describe('visits of the commit', () => {
  it('counts the visits of a failed or skipped decision as unlinked, and links those of a row left out to its patient', async () => {
    const first = await commitImport({ db, userId: 'st1', clinicId: CLINIC, valid: [person(1)], decisions: [], hmacKey: key, deviceCount: () => 0 });
    const valid = [person(1), person(2), person(3), person(4)];
    const result = await commitImport({
      db,
      userId: 'st1',
      clinicId: CLINIC,
      valid,
      decisions: [
        { importedIndex: 1, existingPatientId: 'gone', action: 'merge', mergedFields: {} },
        { importedIndex: 2, existingPatientId: first.insertedIds[0], action: 'skip' },
      ],
      hmacKey: key,
      deviceCount: () => 0,
      visits: { pending: [visit('a'), visit('b'), visit('b'), visit('c'), visit('d'), visit('zz')], sourceIdOfRow: ['a', 'b', 'c', 'd'] },
      now: Date.UTC(2026, 0, 1),
    });
    // Row 0 is patient 1 again (left out, its visit goes to patient 1); rows 1 and 2 wrote nothing.
    expect(result).toMatchObject({ inserted: 1, skippedExisting: 1, visitsInserted: 2, unlinkedVisits: 4 });
    expect((await db.visits.find({ selector: { patientId: first.insertedIds[0] } }).exec()).length).toBe(1);
    expect(store.has(IMPORT_IN_PROGRESS_KEY)).toBe(false);
  });
});

describe('decisions and the hash recheck at size', () => {
  it('writes two rows merged into one patient one after the other, each filling what the other left empty', async () => {
    const [existingId] = (await commitImport({ db, userId: 'st1', clinicId: CLINIC, valid: [toValidatedPatient(normalizeImportRow({ fullName: 'سامر خالد', fatherName: 'خالد' }), 2026)], decisions: [], hmacKey: key, deviceCount: () => 0 })).insertedIds;
    const rows = [
      toValidatedPatient(normalizeImportRow({ fullName: 'سامر خالد', address: 'حمص' }), 2026),
      toValidatedPatient(normalizeImportRow({ fullName: 'سامر خالد', address: 'حلب', notes: 'حساسية' }), 2026),
    ];
    // More decisions than one group holds, so that the two merges into one patient fall in different groups too.
    const others = Array.from({ length: 150 }, (_, i) => person(500 + i));
    const seeded = await commitImport({ db, userId: 'st1', clinicId: CLINIC, valid: others, decisions: [], hmacKey: key, deviceCount: () => 0 });
    const valid = [...rows, ...others];
    const decisions = [
      { importedIndex: 0, existingPatientId: existingId, action: 'merge' as const, mergedFields: {} },
      ...others.map((_, i) => ({ importedIndex: i + 2, existingPatientId: seeded.insertedIds[i], action: 'keep_existing' as const })),
      { importedIndex: 1, existingPatientId: existingId, action: 'merge' as const, mergedFields: {} },
    ];
    const result = await commitImport({ db, userId: 'st1', clinicId: CLINIC, valid, decisions, hmacKey: key, deviceCount: () => 0, visits: { pending: [visit('x'), visit('y'), visit('y')], sourceIdOfRow: valid.map((_, i) => (i === 0 ? 'x' : i === 1 ? 'y' : '')) } });
    expect(result.decisions).toMatchObject({ merged: 2, kept: 150, visitsLinked: 3, failedIndexes: [] });
    expect(result.inserted).toBe(0);
    const doc = await db.patients.findOne(existingId).exec();
    // The first merge filled the address; the second found it held and only filled the notes.
    expect(doc?.address).toBe('حمص');
    expect(doc?.notes).toBe('حساسية');
    expect(doc?.fatherName).toBe('خالد');
    expect(await db.visits.count({ selector: { patientId: existingId } }).exec()).toBe(3);
    const audits = await db.auditLogs.find({ selector: { field: 'merge' } }).exec();
    expect(audits.filter((a) => a.entityId === existingId)).toHaveLength(2);
  });

  it('finds the rows a live patient already holds by one pass over the hashes when the file is large', async () => {
    const many = Array.from({ length: 1300 }, (_, i) => person(i));
    const first = await commitImport({ db, userId: 'st1', clinicId: CLINIC, valid: many.slice(0, 700), decisions: [], hmacKey: key, deviceCount: () => 0 });
    expect(first.inserted).toBe(700);
    const second = await commitImport({ db, userId: 'st1', clinicId: CLINIC, valid: many, decisions: [], hmacKey: key, deviceCount: () => 0 });
    expect(second).toMatchObject({ inserted: 600, skippedExisting: 700 });
    expect(second.patientIdOfRow.slice(0, 700)).toEqual(first.patientIdOfRow);
    expect((await live()).length).toBe(1300);
  });
});

describe('an import cut off mid-commit', () => {
  it('is reported at the next start with what it wrote, and the same file finishes it without duplicates', async () => {
    const file = Array.from({ length: 50 }, (_, i) => person(i));
    // The program was killed after the first 20 rows of a session were written.
    const cut = await commitImport({ db, userId: 'st1', clinicId: CLINIC, valid: file.slice(0, 20), decisions: [], hmacKey: key, deviceCount: () => 0 });
    markImportInProgress({ sessionId: cut.importSessionId, totalRows: 50, startedAt: 1 });
    expect(await findInterruptedImport(db.patients)).toMatchObject({ written: 20, totalRows: 50 });
    const rest = await commitImport({ db, userId: 'st1', clinicId: CLINIC, valid: file, decisions: [], hmacKey: key, deviceCount: () => 0 });
    expect(rest).toMatchObject({ inserted: 30, skippedExisting: 20 });
    expect((await live()).length).toBe(50);
    expect(await findInterruptedImport(db.patients)).toBeNull();
  });
});

describe('randomized import road', () => {
  const seed = process.env.FC_SEED ? Number(process.env.FC_SEED) : 4949;
  it('never loses or doubles a person, whatever the clinic, the file and a second import of it', async () => {
    const people = fc.integer({ min: 0, max: 40 });
    await fc.assert(
      fc.asyncProperty(fc.array(people, { maxLength: 12 }), fc.array(people, { minLength: 1, maxLength: 30 }), async (clinic, file) => {
        // One database for the walk (the library caps the collections of a process): emptied per run.
        const walkDb = db;
        await walkDb.patients.find().remove();
        {
          const existing = [...new Set(clinic)];
          await commitImport({ db: walkDb, userId: 'st1', clinicId: CLINIC, valid: existing.map((i) => person(i)), decisions: [], hmacKey: key, deviceCount: () => 0 });
          const valid = file.map((i) => person(i));
          const once = await commitImport({ db: walkDb, userId: 'st1', clinicId: CLINIC, valid, decisions: [], hmacKey: key, deviceCount: () => 0 });
          // Every row stands for a patient, and rows of one person stand for the same one.
          expect(once.patientIdOfRow.every((id) => id !== '')).toBe(true);
          const byPerson = new Map<number, string>();
          file.forEach((p, i) => {
            expect(byPerson.get(p) ?? once.patientIdOfRow[i]).toBe(once.patientIdOfRow[i]);
            byPerson.set(p, once.patientIdOfRow[i]);
          });
          await commitImport({ db: walkDb, userId: 'st1', clinicId: CLINIC, valid, decisions: [], hmacKey: key, deviceCount: () => 0 });
          const stored = await walkDb.patients.find({ selector: { _deleted: false } }).exec();
          const identities = new Set(stored.map((d) => buildDedupKeyInput(d)));
          expect(stored.length).toBe(identities.size);
          expect(stored.length).toBe(new Set([...existing, ...file]).size);
        }
      }),
      { seed, numRuns: 15, verbose: true },
    );
  });
});
