// Column mapping, transforms, table roles and visit columns of the import, as tables of cases.
import { describe, expect, it } from 'vitest';
import { applyMapping, autoMapColumns, matchHeader, EXTRA_PHONES_PREFIX } from '../../src/lib/import/mapping';
import { autoMapVisitColumns, detectVisitLinkColumn, suggestTableRoles, tableConfidenceBand } from '../../src/lib/import/accessTables';
import { buildPendingVisits, linkVisits, parseVisitDate, validateVisits } from '../../src/lib/import/pendingVisits';

const YEAR = 2026;

describe('matchHeader', () => {
  it.each([
    ['الاسم', ['الاسم'], 'الاسم', 1],
    ['  الإسم ', ['الاسم'], 'الاسم', 1], // alef folded, blanks trimmed
    ['patient nam', ['patient name'], 'patient name', 0.9], // contained
    ['telephon', ['telephone'], 'telephone', 0.9],
    ['adress', ['address'], 'address', 0.86], // one edit in seven
    ['gendr', ['gender'], 'gender', 0.83],
  ])('%s', (header, candidates, match, confidence) => {
    expect(matchHeader(header, candidates)).toEqual({ match, confidence });
  });

  it('gives nothing for empty or distant headers', () => {
    expect(matchHeader('', ['name'])).toBeNull();
    expect(matchHeader('xyz', ['address'])).toBeNull();
  });
});

describe('autoMapColumns', () => {
  it.each([
    [['الاسم', 'الهاتف', 'سنة الميلاد', 'الجنس', 'رقم الأضبارة'], { الاسم: 'fullName', الهاتف: 'phone', 'سنة الميلاد': 'yearOfBirth', الجنس: 'gender', 'رقم الأضبارة': 'clinicFileNumber' }],
    [['Name', 'Mobile', ' Age ', 'SEX', 'Notes'], { Name: 'fullName', Mobile: 'phone', ' Age ': 'yearOfBirth', SEX: 'gender', Notes: 'notes' }],
    [['Patient Name', 'Unknown column'], { 'Patient Name': 'fullName', 'Unknown column': null }],
    [['العمر', 'سنة الميلاد'], { العمر: 'yearOfBirth', 'سنة الميلاد': 'yearOfBirth' }],
  ])('maps %j', (headers, mapping) => {
    const result = autoMapColumns(headers);
    expect({ ...result.mapping }).toEqual(mapping);
    expect(result.transforms.find((t) => t.type === 'ageToYear')).toBeUndefined();
  });

  it('suggests a fuzzy match without mapping it', () => {
    const result = autoMapColumns(['Patient Nam']);
    expect(result.mapping['Patient Nam']).toBeNull();
    expect(result.suggestedMatches).toEqual([{ source: 'Patient Nam', target: 'fullName', confidence: 0.9 }]);
  });

  it('detects the three transforms and leaves their headers unmapped', () => {
    const headers = ['الاسم الأول', 'الكنية', 'هاتف العمل', 'الموبايل', 'العمر'];
    const result = autoMapColumns(headers);
    expect(Object.values(result.mapping)).toEqual([null, null, null, null, null]);
    expect(result.transforms).toEqual([
      { type: 'concat', sources: ['الاسم الأول', 'الكنية'], separator: ' ', target: 'fullName' },
      { type: 'ageToYear', source: 'العمر', target: 'yearOfBirth' },
      { type: 'phonePriority', sources: ['الموبايل', 'هاتف العمل'], target: 'phone' },
    ]);
  });
});

describe('applyMapping', () => {
  const { mapping, transforms } = autoMapColumns(['الاسم الأول', 'الكنية', 'الموبايل', 'هاتف العمل', 'العمر', 'ملاحظات', 'التشخيص']);

  it('joins name parts, converts age, ranks phones and keeps extra phones in the notes', () => {
    const [row] = applyMapping(
      [{ 'الاسم الأول': ' سارة ', الكنية: '', الموبايل: '944123456', 'هاتف العمل': '٠١١ ٢٢٣٣٤٤٥', العمر: '٤٥', ملاحظات: 'حساسية', التشخيص: 'ربو' }],
      mapping,
      transforms,
      YEAR,
    );
    expect(row.fullName).toBe('سارة');
    expect(row.phone).toBe('0944123456');
    expect(row.yearOfBirth).toBe('1981');
    expect(row.notes).toBe(`حساسية\nربو\n${EXTRA_PHONES_PREFIX}0112233445`);
  });

  it('drops rows without names and leaves absent cells absent', () => {
    const rows = applyMapping([{ ملاحظات: 'فقط ملاحظات' }, { الكنية: 'الحلبي' }], mapping, transforms, YEAR);
    expect(rows).toHaveLength(1);
    expect(rows[0]).toEqual(expect.objectContaining({ fullName: 'الحلبي' }));
    expect('phone' in rows[0]).toBe(false);
  });

  it.each([['0'], ['150'], ['abc']])('an age of %s gives no year', (age) => {
    const [row] = applyMapping([{ 'الاسم الأول': 'أحمد', العمر: age }], mapping, transforms, YEAR);
    expect(row.yearOfBirth).toBeUndefined();
  });
});

describe('Access table roles and visit columns', () => {
  it('scores tables by name and columns', () => {
    const roles = suggestTableRoles([
      { name: 'tblPatients', columns: ['Name', 'Phone'] },
      { name: 'الزيارات', columns: ['التشخيص', 'العلاج', 'تاريخ_الزيارة', 'رقم_المريض'] },
      { name: 'Settings', columns: ['Key', 'Value'] },
    ]);
    expect(roles.map((r) => [r.tableName, r.suggestedRole])).toEqual([
      ['الزيارات', 'visit'],
      ['tblPatients', 'patient'],
      ['Settings', 'unknown'],
    ]);
    expect(roles[1].confidence).toBeCloseTo(0.56, 5);
    expect(tableConfidenceBand(roles[1].confidence)).toBe('medium');
    expect(roles[1].reason).toBe('Table name "tblPatients" matches patient pattern. Contains columns: Name, Phone');
    expect(roles[2]).toMatchObject({ confidence: 0, reason: 'No recognizable patient or visit patterns' });
  });

  it('maps visit columns and finds the link column', () => {
    const { mappings, unmapped } = autoMapVisitColumns(['ID', 'Patient ID', 'Visit_Date', 'Diagnosis', 'Treatment', 'Doctor', 'Fee']);
    expect(mappings).toEqual([
      { sourceColumn: 'Patient ID', targetField: 'sourcePatientId' },
      { sourceColumn: 'Visit_Date', targetField: 'visitDate' },
      { sourceColumn: 'Diagnosis', targetField: 'diagnosis' },
      { sourceColumn: 'Treatment', targetField: 'treatment' },
      { sourceColumn: 'Doctor', targetField: 'doctorName' },
    ]);
    expect(unmapped).toEqual(['ID', 'Fee']);
    expect(detectVisitLinkColumn(['PatientNo', 'Name'], ['VisitNo', 'FK_Patient'])).toBe('FK_Patient');
    expect(detectVisitLinkColumn(['MemberID', 'Name'], ['VisitNo', 'MemberID_Ref'])).toBe('MemberID_Ref');
    expect(detectVisitLinkColumn(['ID', 'Name'], ['VisitNo'])).toBeNull();
  });

  it('builds, links and checks pending visits', () => {
    const now = Date.UTC(2026, 0, 1);
    const pending = buildPendingVisits(
      [
        { pid: '1', d: '2024-05-01', dx: ' زكام ' },
        { pid: '2', d: String(now + 3 * 86_400_000), dx: '' },
        { pid: '9', d: '1890-01-01' },
        { pid: '', d: '' },
      ],
      [
        { sourceColumn: 'pid', targetField: 'sourcePatientId' },
        { sourceColumn: 'd', targetField: 'visitDate' },
        { sourceColumn: 'dx', targetField: 'diagnosis' },
      ],
    );
    // A day without a time is that calendar day here (local noon), whatever the zone.
    expect(pending[0]).toMatchObject({ sourcePatientId: '1', diagnosis: 'زكام', visitDate: new Date(2024, 4, 1, 12).getTime() });
    expect('diagnosis' in pending[1]).toBe(false);
    const { valid, errors } = validateVisits(pending, now);
    expect(valid.map((v) => v.sourcePatientId)).toEqual(['1']);
    expect(errors.map((e) => [e.row, e.message])).toEqual([
      [2, 'Visit date is in the future'],
      [3, 'Visit date is before 1900'],
      [4, 'Missing patient reference'],
    ]);
    expect(linkVisits(pending, new Map([['1', 'p-1']])).map((v) => v.patientId)).toEqual(['p-1']);
    expect(parseVisitDate('')).toBeUndefined();
    expect(parseVisitDate('not a date')).toBeUndefined();
    expect(parseVisitDate(42)).toBe(42);
  });
});
