// The mapping step's logic: transform previews from the first row, the dismiss / undo / reapply
// list (a dismissed transform is not applied), consumed headers, the five-row preview, the date
// columns named before validation (read as the import reads them), and the sheets of a workbook written by openpyxl.
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, describe, expect, it } from 'vitest';
import { applyMapping, autoMapColumns } from '../../src/lib/import/mapping';
import {
  activeTransforms,
  closeDismissNotice,
  consumedHeaders,
  dateColumnHints,
  dismissedSection,
  dismissTransform,
  previewRows,
  reapplyTransform,
  releaseConsumed,
  transformList,
  transformPreview,
  undoDismiss,
} from '../../src/lib/import/mappingStep';
import { normalizeImportRow, validateRow } from '../../src/lib/import/rows';
import { describeWorkbook, readSheet } from '../../src/lib/import/workbookSheets';

const YEAR = 2026;
const HEADERS = ['الاسم الأول', 'الكنية', 'العمر', 'الموبايل', 'هاتف العمل', 'العنوان', 'ملاحظات'];
const ROWS = [
  { 'الاسم الأول': 'سامر', الكنية: 'الحلبي', العمر: '٤٥', الموبايل: '944123456', 'هاتف العمل': '011 2233445', العنوان: 'حلب', ملاحظات: 'سطر ١\nسطر ٢\n3\n4\n5\n6\n7\n8' },
  { 'الاسم الأول': 'ليلى', الكنية: '', العمر: '', الموبايل: '', 'هاتف العمل': '0933000111', العنوان: '', ملاحظات: '' },
];

describe('transform previews from the first row', () => {
  const { transforms } = autoMapColumns(HEADERS);
  it('shows each transform with its sample', () => {
    expect(transforms.map((t) => transformPreview(t, ROWS[0], YEAR))).toEqual([
      { type: 'concat', sources: ['الاسم الأول', 'الكنية'], sample: { values: ['سامر', 'الحلبي'], result: 'سامر الحلبي' } },
      { type: 'ageToYear', source: 'العمر', sample: { age: 45, year: 1981 } },
      { type: 'phonePriority', sources: [{ header: 'الموبايل', rank: 1 }, { header: 'هاتف العمل', rank: 2 }], extraPhones: ['0112233445'] },
    ]);
  });
  it('gives no sample where the row has nothing to show', () => {
    expect(transforms.map((t) => transformPreview(t, ROWS[1], YEAR))).toMatchObject([{ sample: { result: 'ليلى' } }, { sample: null }, { extraPhones: [] }]);
    expect(transformPreview(transforms[0], { الكنية: 'الحلبي' }, YEAR)).toMatchObject({ sample: null });
  });
});

describe('dismissed transforms', () => {
  const auto = autoMapColumns(HEADERS);
  const [concat, age, phones] = auto.transforms;

  it('walks dismiss, undo, dismiss, the notice closing and reapply', () => {
    let s = transformList(auto.transforms);
    s = dismissTransform(s, 1);
    expect([activeTransforms(s), s.notice, dismissedSection(s)]).toEqual([[concat, phones], 1, []]);
    s = undoDismiss(s);
    expect([activeTransforms(s), s.notice]).toEqual([[concat, age, phones], null]); // back in its place
    s = closeDismissNotice(dismissTransform(s, 1));
    expect([activeTransforms(s), dismissedSection(s)]).toEqual([[concat, phones], [1]]);
    s = dismissTransform(s, 0); // a second dismiss while the first is listed
    expect([dismissedSection(s), s.notice]).toEqual([[1], 0]);
    s = reapplyTransform(closeDismissNotice(s), 1);
    expect([activeTransforms(s), dismissedSection(s)]).toEqual([[age, phones], [0]]);
  });

  it('does not apply a dismissed transform, and a reapplied one takes its headers back', () => {
    const s = closeDismissNotice(dismissTransform(transformList(auto.transforms), 1));
    const mapping = { ...auto.mapping, العمر: 'yearOfBirth' as const };
    expect(applyMapping(ROWS, mapping, activeTransforms(s), YEAR)[0].yearOfBirth).toBe('٤٥'); // as written, not 1981
    expect(applyMapping(ROWS, auto.mapping, activeTransforms(s), YEAR)[0].yearOfBirth).toBeUndefined();
    expect(releaseConsumed(mapping, age).العمر).toBeNull();
    expect([...consumedHeaders(activeTransforms(s)).entries()]).toEqual([
      ['الاسم الأول', 'concat'],
      ['الكنية', 'concat'],
      ['الموبايل', 'phonePriority'],
      ['هاتف العمل', 'phonePriority'],
    ]);
  });
});

describe('the preview', () => {
  it('shows the first five rows, mapped headers not read by transforms, notes and address as blocks of six lines', () => {
    const { mapping, transforms } = autoMapColumns(HEADERS);
    const rows = Array.from({ length: 8 }, () => ROWS[0]);
    const preview = previewRows(rows, mapping, transforms);
    expect(preview.map((r) => r.number)).toEqual([1, 2, 3, 4, 5]);
    expect(preview[0].fields).toEqual([]);
    expect(preview[0].blocks).toEqual([
      { header: 'العنوان', lines: ['حلب'], more: false },
      { header: 'ملاحظات', lines: ['سطر ١', 'سطر ٢', '3', '4', '5', '6'], more: true },
    ]);
    expect(previewRows([{ الاسم: 'هدى', 'اسم الأب': 'علي' }], { الاسم: 'fullName', 'اسم الأب': null }, [])[0].fields).toEqual([{ header: 'الاسم', value: 'هدى' }]);
  });
});

describe('date columns named before validation', () => {
  const rows = [
    { الاسم: 'أ', 'تاريخ الميلاد': '1985-03-02', 'تاريخ المراجعة': '12/07/2023', سنة: '1990', وقت: '13/05/2020 10:30', مشكوك: '31/02/2020' },
    { الاسم: 'ب', 'تاريخ الميلاد': '١٩٩٠-٠١-٠٥', 'تاريخ المراجعة': '', سنة: '1991', وقت: '2020-05-13 23:30:00', مشكوك: '13/05-2020' },
    { الاسم: 'ج', 'تاريخ الميلاد': 'غير معروف', 'تاريخ المراجعة': '01.02.2024', سنة: '', وقت: '', مشكوك: '2020-05-13T10:00+03:00' },
  ];
  const headers = Object.keys(rows[0]);
  // A date with its time is a date; what the import cannot read as one (a 31 February, mixed
  // separators, an offset) is not named as dates: the mapping step reads cells as the import does.
  it.each([
    ['no year source: the date columns left unmapped', { الاسم: 'fullName' }, [['تاريخ الميلاد', 'unmapped', true], ['تاريخ المراجعة', 'unmapped', true], ['وقت', 'unmapped', true]]],
    ['full dates in the year-of-birth column give their year', { الاسم: 'fullName', 'تاريخ الميلاد': 'yearOfBirth', وقت: 'notes' }, [['تاريخ الميلاد', 'yearFromDate', false], ['تاريخ المراجعة', 'unmapped', false]]],
    ['a year column mapped: the dates are only named', { الاسم: 'fullName', سنة: 'yearOfBirth', 'تاريخ المراجعة': 'notes', وقت: 'notes' }, [['تاريخ الميلاد', 'unmapped', false]]],
  ] as const)('%s', (_name, mapping, expected) => {
    const hints = dateColumnHints(headers, rows, mapping, []);
    expect(hints.map((h) => [h.header, h.kind, h.noYearSource])).toEqual(expected);
  });
  it('names the column with a sample of its values', () => {
    expect(dateColumnHints(headers, rows, { الاسم: 'fullName' }, [])[0].samples).toEqual(['1985-03-02', '١٩٩٠-٠١-٠٥']);
  });
  it('says of a year-of-birth column of dates what validation then does with it', () => {
    const [hint] = dateColumnHints(headers, rows, { الاسم: 'fullName', 'تاريخ الميلاد': 'yearOfBirth', وقت: 'notes', 'تاريخ المراجعة': 'notes' }, []);
    expect(hint.kind).toBe('yearFromDate');
    for (const sample of hint.samples) expect(validateRow(normalizeImportRow({ fullName: 'أ', yearOfBirth: sample }), 1, 2026)).toEqual([]);
  });
});

describe('workbook sheets (written by openpyxl)', () => {
  const dir = mkdtempSync(join(tmpdir(), 'morvid-sheets-'));
  afterAll(() => rmSync(dir, { recursive: true, force: true }));
  const file = join(dir, 'clinic.xlsx');
  execFileSync('/usr/bin/python3', [
    '-c',
    `import sys, datetime, openpyxl
wb = openpyxl.Workbook(); ws = wb.active; ws.title = 'المرضى'
ws.append(['رقم الأضبارة', 'الاسم', 'سنة الميلاد'])
for i in range(30): ws.append([f'F{i}', f'مريض {i}', 1950 + i])
wb.create_sheet('فارغة')
v = wb.create_sheet('الزيارات'); v.append(['رقم المريض', 'تاريخ الزيارة', 'التشخيص'])
for i in range(45): v.append([f'F{i % 30}', datetime.date(2024, 1, 1 + i % 28), 'زكام'])
wb.save(sys.argv[1])`,
    file,
  ]);
  const bytes = readFileSync(file);
  const buffer = bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.byteLength) as ArrayBuffer;

  it('lists the sheets that have a header, with row counts and first rows', () => {
    const sheets = describeWorkbook(buffer, 'xlsx', 5);
    expect(sheets.map((s) => [s.name, s.first, s.rowCount, s.headers, s.sample.length])).toEqual([
      ['المرضى', true, 30, ['رقم الأضبارة', 'الاسم', 'سنة الميلاد'], 5],
      ['الزيارات', false, 45, ['رقم المريض', 'تاريخ الزيارة', 'التشخيص'], 5],
    ]);
    expect({ ...sheets[1].sample[0] }).toEqual({ 'رقم المريض': 'F0', 'تاريخ الزيارة': '2024-01-01', التشخيص: 'زكام' });
  });
  it('reads one sheet whole', () => {
    const { rows } = readSheet(buffer, 'xlsx', 'الزيارات');
    expect(rows.length).toBe(45);
    expect(rows[44]['رقم المريض']).toBe('F14');
  });
});
