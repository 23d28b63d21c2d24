// Visits from a workbook or CSV: the link to the patients (the column the visits name, preferring
// the clinic file number; else the identity the visit rows repeat), a file with one row per visit
// collapsed to one row per patient, and the commit on a memory database putting every visit on its
// patient and counting the unlinked ones.
import { afterEach, beforeAll, beforeEach, describe, expect, it } from 'vitest';
import { createClinicDatabase } from '../../src/db/database';
import { attachAuditMiddleware, ensureAuditClientId, type ClinicDatabase } from '../../src/db';
import { autoMapVisitColumns } from '../../src/lib/import/accessTables';
import { commitImport } from '../../src/lib/import/commit';
import { autoMapColumns } from '../../src/lib/import/mapping';
import { buildPendingVisits } from '../../src/lib/import/pendingVisits';
import { runRowPipeline } from '../../src/lib/import/profiles/sourceRows';
import { chooseVisitLink, collapsePatientRows, fileNumberVisitColumn, keyVisits, patientLinkKeys, rowsOwnLink, visitColumnsInRows } from '../../src/lib/import/visitLinks';
import { safeCopy, type SourceRow } from '../../src/lib/import/safeRecord';
import { memoryStorage, PASSWORD } from '../db/helpers';

const YEAR = 2026;
const rows = (list: Record<string, string>[]): SourceRow[] => list.map((r) => safeCopy(r));

const PATIENTS = rows([
  { ID: '1', 'رقم الأضبارة': 'F-10', الاسم: 'سامر الحلبي', 'اسم الأب': 'يوسف', 'سنة الميلاد': '1980' },
  { ID: '2', 'رقم الأضبارة': 'F-11', الاسم: 'ليلى الشامي', 'اسم الأب': 'محمود', 'سنة الميلاد': '1990' },
]);
const patientHeaders = Object.keys(PATIENTS[0]);
const patientSide = autoMapColumns(patientHeaders);

describe('choosing the link', () => {
  it.each([
    ['the file number the visits name', ['F-10', 'F-11'], 'رقم الأضبارة'],
    ['the id column the visits name', ['2', '1'], 'ID'],
  ])('a patient column: %s', (_name, refs, column) => {
    const visitRows = rows(refs.map((r) => ({ 'رقم المريض': r, التاريخ: '2024-01-02' })));
    const visitMappings = autoMapVisitColumns(['رقم المريض', 'التاريخ']).mappings;
    const link = chooseVisitLink({ patientHeaders, patientRows: PATIENTS, ...patientSide, visitHeaders: ['رقم المريض', 'التاريخ'], visitRows, visitMappings });
    expect(link).toEqual({ kind: 'column', patientColumn: column, visitColumn: 'رقم المريض' });
  });

  it('takes a second file\'s clinic file number column as its link when no header names the patient', () => {
    expect(fileNumberVisitColumn(['رقم الأضبارة', 'تاريخ الزيارة', 'التشخيص'])).toBe('رقم الأضبارة');
    expect(fileNumberVisitColumn(['تاريخ الزيارة', 'التشخيص'])).toBeNull();
  });

  it('falls back to the identity the visit rows repeat, and to nothing without a name', () => {
    const visitHeaders = ['الاسم', 'اسم الأب', 'سنة الميلاد', 'التشخيص'];
    const visitRows = rows([{ الاسم: 'ليلى  الشامي', 'اسم الأب': 'محمود', 'سنة الميلاد': '1990', التشخيص: 'زكام' }]);
    const link = chooseVisitLink({ patientHeaders, patientRows: PATIENTS, ...patientSide, visitHeaders, visitRows, visitMappings: autoMapVisitColumns(visitHeaders).mappings });
    expect(link?.kind).toBe('identity');
    const keyed = keyVisits(buildPendingVisits(visitRows, autoMapVisitColumns(visitHeaders).mappings), visitRows, link!, YEAR);
    expect(keyed[0].sourcePatientId).toBe(patientLinkKeys(PATIENTS, link!, YEAR)[1]);
    expect(chooseVisitLink({ patientHeaders, patientRows: PATIENTS, ...patientSide, visitHeaders: ['التشخيص'], visitRows, visitMappings: [] })).toBeNull();
  });
});

describe('one row per visit', () => {
  const headers = ['الاسم', 'اسم الأب', 'سنة الميلاد', 'العنوان', 'تاريخ الزيارة', 'العلاج'];
  const perVisit = rows([
    { الاسم: 'سامر الحلبي', 'اسم الأب': 'يوسف', 'سنة الميلاد': '1980', العنوان: '', 'تاريخ الزيارة': '2024-01-02', العلاج: 'أ' },
    { الاسم: 'ليلى الشامي', 'اسم الأب': 'محمود', 'سنة الميلاد': '1990', العنوان: 'حمص', 'تاريخ الزيارة': '2024-01-03', العلاج: 'ب' },
    { الاسم: 'سامر الحلبي', 'اسم الأب': 'يوسف', 'سنة الميلاد': '1980', العنوان: 'حلب', 'تاريخ الزيارة': '2024-02-02', العلاج: 'ج' },
    { الاسم: '', 'اسم الأب': '', 'سنة الميلاد': '', العنوان: '', 'تاريخ الزيارة': '2024-02-05', العلاج: 'د' },
  ]);
  const { mapping, transforms } = autoMapColumns(headers);
  const visitMappings = autoMapVisitColumns(headers).mappings;

  it('is offered when the headers hold visit columns, and collapses the rows to one per patient', () => {
    expect(visitColumnsInRows(visitMappings)).toBe(true);
    expect(visitColumnsInRows(autoMapVisitColumns(['الاسم', 'الهاتف']).mappings)).toBe(false);
    const link = rowsOwnLink(headers, mapping, transforms);
    const patients = collapsePatientRows(perVisit, link, YEAR);
    expect(patients.map((r) => [r['الاسم'], r['العنوان']])).toEqual([
      ['سامر الحلبي', 'حلب'], // the blank address filled from the patient's later row
      ['ليلى الشامي', 'حمص'],
      ['', ''],
    ]);
    expect(perVisit[0]['العنوان']).toBe(''); // the visit rows themselves are left alone
    expect(rowsOwnLink([...headers, 'رقم الأضبارة'], { ...mapping, 'رقم الأضبارة': 'clinicFileNumber' }, transforms)).toEqual({ kind: 'column', patientColumn: 'رقم الأضبارة', visitColumn: 'رقم الأضبارة' });
  });

  describe('committed', () => {
    let db: ClinicDatabase;
    beforeAll(() => {
      const store = new Map<string, string>();
      Object.assign(globalThis, { localStorage: { getItem: (k: string) => store.get(k) ?? null, setItem: (k: string, v: string) => void store.set(k, v), removeItem: (k: string) => void store.delete(k) } });
    });
    beforeEach(async () => {
      db = await createClinicDatabase(PASSWORD, { name: `visitlinks${Date.now()}`, baseStorage: memoryStorage(), multiInstance: false });
      await ensureAuditClientId(db);
      attachAuditMiddleware(db);
    });
    afterEach(() => db.close());

    it('puts every visit on its patient and leaves the nameless row unlinked', async () => {
      const link = rowsOwnLink(headers, mapping, transforms);
      const patientRows = collapsePatientRows(perVisit, link, YEAR);
      const keys = patientLinkKeys(patientRows, link, YEAR);
      const valid = [];
      const sourceIdOfRow = [];
      for (const [i, r] of patientRows.entries()) {
        const outcome = runRowPipeline(r as never, mapping, transforms, i + 1, YEAR);
        if (outcome.kind === 'valid') {
          valid.push(outcome.patient);
          sourceIdOfRow.push(keys[i]);
        }
      }
      const pending = keyVisits(buildPendingVisits(perVisit, visitMappings), perVisit, link, YEAR);
      const result = await commitImport({ db, userId: 'u1', clinicId: 'clinic-001', valid, decisions: [], hmacKey: null, deviceCount: () => 0, visits: { pending, sourceIdOfRow } });
      expect([result.inserted, result.visitsInserted, result.unlinkedVisits]).toEqual([2, 3, 1]);
      const patients = await db.patients.find().exec();
      const visits = await db.visits.find().exec();
      const nameOf = new Map(patients.map((p) => [p.id, p.fullName]));
      expect(visits.map((v) => [nameOf.get(v.patientId), v.treatment]).sort()).toEqual([
        ['سامر الحلبي', 'أ'],
        ['سامر الحلبي', 'ج'],
        ['ليلى الشامي', 'ب'],
      ]);
      expect(patients.find((p) => p.fullName === 'سامر الحلبي')?.address).toBe('حلب');
    });
  });
});
