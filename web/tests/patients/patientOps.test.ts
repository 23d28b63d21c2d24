// Writes and form rules of patients and visits on a real (memory) database: derived fields only
// when their sources change, recovery with its one audit row written after the record, quick
// patients without made-up year or gender, visit edits that cannot blank medical texts, and the
// form rules (digits, years, lists, amounts, follow-up dates), the create-from-query split and the
// timeline's filter and year groups.
import { afterEach, beforeAll, beforeEach, describe, expect, it } from 'vitest';
import { createClinicDatabase } from '../../src/db/database';
import { attachAuditMiddleware, ensureAuditClientId, getIncludingDeleted, schemaMismatch, schemaRole, softDeleteDocument, type ClinicDatabase, type VisitDoc } from '../../src/db';
import { initI18n } from '../../src/i18n';
import { computeDedupKeyHash, deriveDedupHmacKey } from '../../src/lib/dedup';
import { createPatient, undeletePatient, updatePatient } from '../../src/lib/patients/patientOps';
import { parseCreateQuery } from '../../src/lib/patients/parseCreateQuery';
import { checkPatientForm, checkVisitForm, EMPTY_PATIENT_INPUT, quickPatientFields, quickPatientSchema, splitList } from '../../src/lib/patients/validation';
import { createVisit, saveVisitEdit } from '../../src/lib/patients/visitOps';
import { calendarDateText as followUpDateText, calendarDateValue as followUpDateValue } from '../../src/lib/locale/calendarDate';
import { groupByYear, visitMatchesFilter } from '../../src/components/visits/VisitTimeline';
import { memoryStorage, PASSWORD } from '../db/helpers';

let db: ClinicDatabase;
let seq = 0;
let key: CryptoKey;

beforeAll(async () => {
  initI18n();
  key = await deriveDedupHmacKey(PASSWORD);
});

beforeEach(async () => {
  db = await createClinicDatabase(PASSWORD, { name: `ops${++seq}`, baseStorage: memoryStorage(), multiInstance: false });
  await ensureAuditClientId(db);
  attachAuditMiddleware(db);
});

afterEach(async () => {
  schemaMismatch.next(false);
  schemaRole.next('equal');
  await db.close();
});

const CLINIC = 'mv-TEST-CLIN-IC00';

describe('patient writes', () => {
  it('creates with search tokens, last four digits and the blind index (empty without a key)', async () => {
    const p = await createPatient(db, CLINIC, { fullName: 'أحمد', fatherName: 'محمود', phone: '0944123456', yearOfBirth: 1985 }, key);
    expect(p).toMatchObject({ searchTokens: 'احمد محمود', phoneLastFour: '3456', importSessionId: '', importBatchId: null, _deleted: false, deletedAt: null });
    expect(p.dedupKeyHash).toBe(await computeDedupKeyHash(key, { phone: '0944123456', fullName: 'أحمد', fatherName: 'محمود', yearOfBirth: 1985 }));
    expect(p.createdAt).toBe(p.updatedAt);
    const without = await createPatient(db, CLINIC, { fullName: 'سارة' }, null);
    expect(without.dedupKeyHash).toBe('');
  });

  it('recomputes a derived field only when one of its sources changed', async () => {
    const p = await createPatient(db, CLINIC, { fullName: 'أحمد', fatherName: 'محمود', phone: '0944123456', yearOfBirth: 1985 }, key);
    const doc = () => db.patients.findOne(p.id).exec().then((d) => d!);
    // Sentinels show which derived fields were rewritten.
    await (await doc()).incrementalPatch({ searchTokens: 'S', dedupKeyHash: 'H' });
    await updatePatient(await doc(), { fullName: 'أحمد', fatherName: 'محمود', motherName: '', phone: '0933000111', yearOfBirth: 1985, notes: '' }, key);
    let stored = await doc();
    expect([stored.searchTokens, stored.phoneLastFour]).toEqual(['S', '0111']);
    expect(stored.dedupKeyHash).toBe(await computeDedupKeyHash(key, { phone: '0933000111', fullName: 'أحمد', fatherName: 'محمود', yearOfBirth: 1985 }));
    await (await doc()).incrementalPatch({ dedupKeyHash: 'H' });
    await updatePatient(await doc(), { motherName: 'فاطمة' }, key);
    stored = await doc();
    expect([stored.searchTokens, stored.dedupKeyHash]).toEqual(['احمد محمود فاطمه', 'H']);
    await updatePatient(await doc(), { gender: 'male' }, key);
    await updatePatient(await doc(), { gender: undefined }, key);
    expect((await doc()).toJSON()).not.toHaveProperty('gender');
  });

  it('stores a quick patient without a made-up year or gender', async () => {
    const checked = quickPatientSchema.check({ fullName: 'ريم', phone: '٠٩٤٤', yearOfBirth: '', gender: '__none__' });
    expect(checked.ok && checked.values).toMatchObject({ yearOfBirth: 0, gender: '__none__', phone: '0944' });
    if (!checked.ok) throw new Error('invalid');
    const p = await createPatient(db, CLINIC, quickPatientFields(checked.values), null);
    const stored = (await db.patients.findOne(p.id).exec())!.toJSON();
    expect(stored).not.toHaveProperty('yearOfBirth');
    expect(stored).not.toHaveProperty('gender');
    expect(quickPatientSchema.check({ fullName: 'ر' }).ok).toBe(false);
  });
});

describe('undeletePatient', () => {
  it('recovers with deletedAt kept, a new updatedAt and clock stamp, and exactly one audit row', async () => {
    const p = await createPatient(db, CLINIC, { fullName: 'سامر' }, null);
    const deleted = await softDeleteDocument((await db.patients.findOne(p.id).exec())!);
    const before = await getIncludingDeleted(db.patients, p.id);
    const result = await undeletePatient(db, p.id);
    expect(result).toEqual({ status: 'recovered', supersededDeletionAt: deleted.deletedAt });
    const after = await getIncludingDeleted(db.patients, p.id);
    expect(after).toMatchObject({ _deleted: false, deletedAt: before!.deletedAt });
    expect(after!.updatedAt).toBeGreaterThanOrEqual(before!.updatedAt);
    expect(after!.hlc).not.toBe(before!.hlc);
    const rows = await db.auditLogs.find({ selector: { entityId: p.id, field: 'undelete' } }).exec();
    expect(rows.map((r) => [r.action, r.entityType, r.patientId, r.oldValue, r.newValue])).toEqual([['update', 'patient', p.id, String(deleted.deletedAt), null]]);
    expect(await undeletePatient(db, p.id)).toEqual({ status: 'already-live', supersededDeletionAt: null });
    expect(await undeletePatient(db, 'nobody')).toEqual({ status: 'not-found', supersededDeletionAt: null });
  });

  it('writes no audit row when the record cannot be restored', async () => {
    const p = await createPatient(db, CLINIC, { fullName: 'سامر' }, null);
    await softDeleteDocument((await db.patients.findOne(p.id).exec())!);
    schemaMismatch.next(true);
    schemaRole.next('older');
    await expect(undeletePatient(db, p.id)).rejects.toThrow('sync.versionMismatch.writeBlocked');
    expect((await getIncludingDeleted(db.patients, p.id))!._deleted).toBe(true);
    expect(await db.auditLogs.find({ selector: { field: 'undelete' } }).exec()).toHaveLength(0);
  });
});

describe('visit writes', () => {
  it('keeps the medical texts when someone without the right edits the payment', async () => {
    const v = await createVisit(db, { patientId: 'p1', clinicId: CLINIC, visitType: 'initial', diagnosis: 'زكام', doctorNotes: 'راحة', treatment: 'سوائل' });
    expect(v).toMatchObject({ paymentAmount: 0, followUpDate: null, medications: [] });
    const edit = { visitType: 'followup' as const, doctorNotes: '', diagnosis: '', treatment: '', medications: [], paymentAmount: 1500, followUpDate: null };
    await saveVisitEdit(db, v.id, edit, false);
    const stored = (await db.visits.findOne(v.id).exec())!;
    expect([stored.diagnosis, stored.doctorNotes, stored.treatment, stored.paymentAmount, stored.visitType]).toEqual(['زكام', 'راحة', 'سوائل', 1500, 'followup']);
    await saveVisitEdit(db, v.id, { ...edit, diagnosis: 'التهاب' }, true);
    expect((await db.visits.findOne(v.id).exec())!.diagnosis).toBe('التهاب');
  });
});

describe('form rules', () => {
  const year = new Date().getFullYear();
  it.each([
    [{ yearOfBirth: '١٩٨٥' }, true],
    [{ yearOfBirth: String(year) }, true],
    [{ yearOfBirth: String(year + 1) }, false],
    [{ yearOfBirth: '1849' }, false],
    [{ yearOfBirth: 'abc' }, false],
    [{ phone: '٠٩٤٤١٢٣٤٥٦' }, true],
    // Spaces, dashes and the +963 prefix are read as the import reads them; letters and an inner "+" are not.
    [{ phone: '0944 123456' }, true],
    [{ phone: '+963 944-123-456' }, true],
    [{ phone: '0944 12a456' }, false],
    [{ phone: '0944+123456' }, false],
    [{ fullName: 'a' }, false],
  ])('patient form %j valid: %s', (change, valid) => {
    const result = checkPatientForm({ ...EMPTY_PATIENT_INPUT, fullName: 'أحمد', yearOfBirth: '1980', ...change });
    expect(result.ok).toBe(valid);
  });

  it('stores phone digits, gives the phone rule its own message, and splits lists at both commas', () => {
    const ok = checkPatientForm({ ...EMPTY_PATIENT_INPUT, fullName: 'أحمد', yearOfBirth: '1980', phone: '٠٩٤٤١٢٣٤٥٦' });
    expect(ok.ok && ok.values.phone).toBe('0944123456');
    for (const typed of ['0944 999 000', '0944-999-000', '+963 944 999 000', '00963944999000', '(0944) 999.000']) {
      const read = checkPatientForm({ ...EMPTY_PATIENT_INPUT, fullName: 'أحمد', yearOfBirth: '1980', phone: typed });
      expect(read.ok && read.values.phone, typed).toBe('0944999000');
    }
    const bad = checkPatientForm({ ...EMPTY_PATIENT_INPUT, fullName: 'أحمد', yearOfBirth: '1980', phone: '0944 1x' });
    expect(!bad.ok && bad.errors.phone).toBe('يجب أن يحتوي الهاتف على أرقام فقط');
    expect(splitList('بنسلين، غبار,')).toEqual(['بنسلين', 'غبار']);
  });

  it('reads amounts and follow-up dates', () => {
    const base = { visitType: 'initial' as const, doctorNotes: '', diagnosis: '', treatment: '', medications: [], followUpDate: null };
    const typed = checkVisitForm({ ...base, paymentAmount: '1,500' });
    expect(typed.ok && typed.values.paymentAmount).toBe(1500);
    const empty = checkVisitForm({ ...base, paymentAmount: '' });
    expect(empty.ok && empty.values.paymentAmount).toBeNull();
    expect(checkVisitForm({ ...base, paymentAmount: '', medications: [{ name: 'x', dosage: '', duration: '1' }] }).ok).toBe(false);
    const picked = followUpDateValue('2025-03-09');
    expect(picked).toBe(Date.UTC(2025, 2, 9));
    expect(followUpDateText(picked)).toBe('2025-03-09');
    expect(followUpDateValue('')).toBeNull();
  });

  it.each([
    ['أحمد 0944123456', { fullName: 'أحمد', phone: '0944123456' }],
    ['٠٩٤٤١٢٣٤٥٦ سارة', { fullName: 'سارة', phone: '0944123456' }],
    ['رقم 1234567 فقط', { fullName: 'رقم 1234567 فقط', phone: '' }],
    ['  ', { fullName: '', phone: '' }],
  ])('parseCreateQuery(%j)', (text, expected) => expect(parseCreateQuery(text)).toEqual(expected));
});

describe('timeline', () => {
  const visit = (id: string, visitDate: number, extra: Partial<VisitDoc> = {}): VisitDoc =>
    ({ id, patientId: 'p', clinicId: CLINIC, visitDate, visitType: 'initial', _deleted: false, createdAt: 0, updatedAt: 0, ...extra }) as VisitDoc;

  it('filters by a condition or allergy mentioned anywhere, folded, and groups by year newest first', () => {
    const visits = [
      visit('a', new Date(2025, 5, 1).getTime(), { diagnosis: 'حساسيّة البنسلين' }),
      visit('b', new Date(2025, 1, 1).getTime(), { medications: [{ name: 'أموكسيسيلين', dosage: '1', duration: '2' }] }),
      visit('c', new Date(2024, 11, 30).getTime(), { doctorNotes: 'سكري' }),
    ];
    expect(visits.filter((v) => visitMatchesFilter(v, 'حساسية')).map((v) => v.id)).toEqual(['a']);
    expect(visits.filter((v) => visitMatchesFilter(v, 'اموكسيسيلين')).map((v) => v.id)).toEqual(['b']);
    expect(visits.filter((v) => visitMatchesFilter(v, 'ً')).length).toBe(3);
    expect(groupByYear(visits).map((g) => [g.year, g.visits.map((v) => v.id)])).toEqual([
      [2025, ['a', 'b']],
      [2024, ['c']],
    ]);
  });
});
