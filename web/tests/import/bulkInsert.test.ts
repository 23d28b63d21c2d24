// Bulk insert of imported patients and the four duplicate decisions, on a real (memory) database
// with the write hooks attached.
import { afterEach, beforeAll, beforeEach, describe, expect, it } from 'vitest';
import type { RxCollection } from 'rxdb';
import { createClinicDatabase } from '../../src/db/database';
import { attachAuditMiddleware, ensureAuditClientId, isAuditSuppressed, type ClinicDatabase, type PatientDoc } from '../../src/db';
import { computeDedupKeyHash, deriveDedupHmacKey } from '../../src/lib/dedup';
import { ACTIVE_IMPORT_SESSION_KEY, buildPatientDoc, chunkedInsert, insertErrorType, revertImportSession } from '../../src/lib/import/bulkInsert';
import { executeBatchDecisions } from '../../src/lib/import/decisions';
import { toValidatedPatient } from '../../src/lib/import/rows';
import { memoryStorage, PASSWORD } from '../db/helpers';

const CLINIC = 'mv-TEST-CLIN-IC00';
let db: ClinicDatabase;
let seq = 0;
let key: CryptoKey;
const store = new Map<string, string>();

beforeAll(async () => {
  key = await deriveDedupHmacKey(PASSWORD);
  Object.assign(globalThis, {
    localStorage: {
      getItem: (k: string) => store.get(k) ?? null,
      setItem: (k: string, v: string) => void store.set(k, v),
      removeItem: (k: string) => void store.delete(k),
    },
  });
});

beforeEach(async () => {
  store.clear();
  db = await createClinicDatabase(PASSWORD, { name: `import${++seq}`, baseStorage: memoryStorage(), multiInstance: false });
  await ensureAuditClientId(db);
  attachAuditMiddleware(db);
});

afterEach(async () => {
  await db.close();
});

function patients(n: number, session = 's-1'): PatientDoc[] {
  return Array.from({ length: n }, (_, i) => buildPatientDoc(toValidatedPatient({ fullName: `مريض ${i}`, yearOfBirth: '1980' }, 2026), session, CLINIC, 1_750_000_000_000));
}

const audits = () => db.auditLogs.count().exec();

describe('chunkedInsert', () => {
  it('inserts 1,201 rows in chunks of 500, 500 and 201 without per-row audit rows', async () => {
    const progress: number[] = [];
    const result = await chunkedInsert(db.patients, patients(1201), { importSessionId: 'sess-a', suppressAudit: true, onProgress: (done) => progress.push(done) });
    expect(progress).toEqual([500, 1000, 1201]);
    expect(result).toMatchObject({ successCount: 1201, cancelled: false, totalCount: 1201, errors: [] });
    expect(await db.patients.count({ selector: { importSessionId: 'sess-a' } }).exec()).toBe(1201);
    expect(await audits()).toBe(0);
    expect(isAuditSuppressed()).toBe(false);
    expect(store.has(ACTIVE_IMPORT_SESSION_KEY)).toBe(false);
  });

  it('stops after the first chunk when cancelled, keeping 500 with the session id', async () => {
    const controller = new AbortController();
    const seen: (string | undefined)[] = [];
    const result = await chunkedInsert(db.patients, patients(1201), {
      importSessionId: 'sess-b',
      suppressAudit: true,
      signal: controller.signal,
      onProgress: () => {
        seen.push(store.get(ACTIVE_IMPORT_SESSION_KEY));
        controller.abort();
      },
    });
    expect(seen).toEqual(['sess-b']);
    expect(result).toMatchObject({ successCount: 500, cancelled: true });
    expect(await db.patients.count({ selector: { importSessionId: 'sess-b' } }).exec()).toBe(500);
    expect(store.has(ACTIVE_IMPORT_SESSION_KEY)).toBe(false);
    expect(await revertImportSession(db.patients, 'sess-b')).toBe(500);
    expect(await db.patients.count({ selector: { _deleted: false } }).exec()).toBe(0);
  });

  it('counts a refused document alone, a thrown chunk whole, and turns auditing back on', async () => {
    const docs = patients(3);
    await db.patients.insert(docs[1]);
    const partial = await chunkedInsert(db.patients, docs, { suppressAudit: true });
    expect(partial.successCount).toBe(2);
    expect(partial.detailedErrors.map((e) => e.name)).toEqual([docs[1].fullName]);

    const throwing = { bulkInsert: async () => { throw new Error("must have required property 'fullName'"); } } as unknown as RxCollection<PatientDoc>;
    const failed = await chunkedInsert(throwing, patients(3), { suppressAudit: true, importSessionId: 'x' });
    expect(failed.successCount).toBe(0);
    expect(failed.groupedErrors).toEqual({ 'import.field.fullName': { count: 3, examples: ['مريض 0', 'مريض 1', 'مريض 2'] } });
    expect(isAuditSuppressed()).toBe(false);
    expect(store.has(ACTIVE_IMPORT_SESSION_KEY)).toBe(false);
    expect(insertErrorType('data/yearOfBirth must be >= 1850')).toBe('yearOfBirth');
    expect(insertErrorType('boom')).toBe('unknown');
  });

  it('keeps an absent gender absent', () => {
    const [doc] = patients(1);
    expect('gender' in doc).toBe(false);
    expect(doc).toMatchObject({ yearOfBirth: 1980, importSessionId: 's-1', chronicConditions: [], importBatchId: null });
  });
});

describe('executeBatchDecisions', () => {
  async function existing(fields: Partial<PatientDoc> = {}): Promise<PatientDoc> {
    const [doc] = patients(1, '');
    const full = { ...doc, fullName: 'أحمد', fatherName: 'محمد', phone: '0944123456', searchTokens: 'احمد محمد', phoneLastFour: '3456', ...fields };
    await db.patients.insert(full);
    return full;
  }

  const auditRows = (field: string) => db.auditLogs.find({ selector: { field } }).exec();

  it('merges only the chosen imported fields and relinks visits', async () => {
    const p = await existing();
    const before = await audits();
    const result = await executeBatchDecisions({
      db,
      decisions: [{ importedIndex: 0, existingPatientId: p.id, action: 'merge', mergedFields: { phone: 'imported', fullName: 'existing', id: 'imported' } }],
      importedRecords: [{ fullName: 'احمد', phone: '0933000111' }],
      importedVisitsByIndex: new Map([[0, [{ patientId: '', sourcePatientId: '1', diagnosis: 'زكام' }]]]),
      userId: 'st1',
      clinicId: CLINIC,
      hmacKey: key,
    });
    expect(result).toEqual({ merged: 1, kept: 0, replaced: 0, skipped: 0, visitsLinked: 1, errors: [], failedIndexes: [] });
    const stored = (await db.patients.findOne(p.id).exec())!;
    expect([stored.fullName, stored.phone, stored.phoneLastFour, stored.searchTokens]).toEqual(['أحمد', '0933000111', '0111', 'احمد محمد']);
    expect(stored.dedupKeyHash).toBe(await computeDedupKeyHash(key, { ...p, phone: '0933000111' }));
    const [merge] = await auditRows('merge');
    expect([merge.oldValue, merge.newValue]).toEqual(['{"phone":"0944123456"}', '{"phone":"0933000111"}']);
    expect((await db.visits.find({ selector: { patientId: p.id } }).exec()).length).toBe(1);
    // merge row, the patient's save, the visit's insert and the relink row
    expect((await audits()) - before).toBeGreaterThanOrEqual(3);
  });

  it('writes a merge row even when nothing changes, and never stops on a failing decision', async () => {
    const p = await existing();
    const result = await executeBatchDecisions({
      db,
      decisions: [
        { importedIndex: 0, existingPatientId: p.id, action: 'merge', mergedFields: { fullName: 'imported' } },
        { importedIndex: 5, existingPatientId: p.id, action: 'skip' },
        { importedIndex: 0, existingPatientId: 'missing', action: 'merge', mergedFields: {} },
        { importedIndex: 1, existingPatientId: p.id, action: 'skip' },
        { importedIndex: 0, existingPatientId: p.id, action: 'keep_existing' },
      ],
      importedRecords: [{ fullName: 'أحمد' }, { fullName: 'س' }],
      userId: 'st1',
      clinicId: CLINIC,
    });
    expect(result).toMatchObject({ merged: 1, kept: 1, skipped: 1 });
    expect(result.errors).toEqual(['No imported record at index 5', 'Decision index 0: Patient missing not found for merge']);
    expect(result.failedIndexes).toEqual([5, 0]);
    expect((await auditRows('merge'))[0].newValue).toBe('{}');
    expect((await auditRows('skip'))[0]).toMatchObject({ entityId: 'imported_index_1', newValue: 'Imported record skipped' });
    expect((await auditRows('keep_existing'))[0].newValue).toBe('Imported record discarded, visits relinked');
  });

  it('merge fills the empty fields from the row and changes a held one only where chosen', async () => {
    const p = await existing({ address: '', notes: '' });
    await executeBatchDecisions({
      db,
      decisions: [{ importedIndex: 0, existingPatientId: p.id, action: 'merge', mergedFields: { fullName: 'existing', phone: 'existing' } }],
      importedRecords: [{ fullName: 'أحمد الحلبي', phone: '0933000111', gender: 'ذكر', address: 'حلب', notes: 'سكري' }],
      userId: 'st1',
      clinicId: CLINIC,
    });
    const stored = (await db.patients.findOne(p.id).exec())!;
    expect([stored.fullName, stored.phone, stored.gender, stored.address, stored.notes]).toEqual(['أحمد', '0944123456', 'male', 'حلب', 'سكري']);
  });

  it('replace writes the row into the existing patient: same id, visits kept, a blank cell keeps the stored value', async () => {
    const p = await existing({ address: 'دمشق', yearOfBirth: 1980 });
    await db.visits.insert({ id: 'v-old', patientId: p.id, clinicId: CLINIC, visitDate: 1, visitType: 'initial', diagnosis: 'قديم', treatment: '', doctorNotes: '', medications: [], paymentAmount: 0, followUpDate: null, _deleted: false, deletedAt: null, createdAt: 1, updatedAt: 1 });
    const result = await executeBatchDecisions({
      db,
      decisions: [{ importedIndex: 0, existingPatientId: p.id, action: 'replace' }],
      importedRecords: [{ fullName: 'أحمد جديد', yearOfBirth: '1990', gender: 'انثى', allergies: 'بنسلين, , غبار', address: '' }],
      importedVisitsByIndex: new Map([[0, [{ patientId: '', sourcePatientId: '1', diagnosis: 'زكام' }]]]),
      userId: 'st1',
      clinicId: CLINIC,
    });
    expect(result.replaced).toBe(1);
    const live = await db.patients.find({ selector: { _deleted: false } }).exec();
    expect(live.map((d) => d.id)).toEqual([p.id]);
    expect(live[0]).toMatchObject({ fullName: 'أحمد جديد', fatherName: 'محمد', yearOfBirth: 1990, gender: 'female', allergies: ['بنسلين', 'غبار'], address: 'دمشق' });
    expect((await db.visits.find({ selector: { patientId: p.id } }).exec()).map((v) => v.diagnosis).sort()).toEqual(['زكام', 'قديم']);
    expect((await auditRows('replace'))[0]).toMatchObject({ entityId: p.id });
  });

  it('a replace of a patient that is gone fails alone and removes nobody', async () => {
    const p = await existing();
    const result = await executeBatchDecisions({
      db,
      decisions: [{ importedIndex: 0, existingPatientId: 'gone', action: 'replace' }],
      importedRecords: [{ fullName: 'س' }],
      userId: 'st1',
      clinicId: CLINIC,
    });
    expect(result.failedIndexes).toEqual([0]);
    expect((await db.patients.find({ selector: { _deleted: false } }).exec()).map((d) => d.id)).toEqual([p.id]);
  });
});
