// Dates of imported files, run under three time zones in turn (UTC, New York west of it, Damascus
// east of it): text dates are read day first or as ISO, whatever the engine; date cells written by
// openpyxl and xlwt, and the Access reader's date values, keep the calendar day of the file; a full
// date in the year-of-birth column gives its year; an unreadable visit date keeps the visit out;
// a workbook's visits sheet (openpyxl and xlwt) goes through the commit with each visit on its day.
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
// The Access reader's own conversion of a stored date (a double of days since 1899-12-30); its
// internals ship no types.
// @ts-expect-error no declaration file
import { readDateTime } from '../../node_modules/mdb-reader/lib/node/data/datetime.js';
import { accessCellValue } from '../../src/lib/import/accessReader';
import { autoMapColumns } from '../../src/lib/import/mapping';
import { ACCEPTED_DATE_FORMS, importDateToMs, parseImportDateText, readImportDateCell } from '../../src/lib/import/dates';
import { buildPendingVisits, UNREADABLE_VISIT_DATE, validateVisits } from '../../src/lib/import/pendingVisits';
import { normalizeImportRow, toValidatedPatient, validateRow } from '../../src/lib/import/rows';
import { readWorkbookRows } from '../../src/lib/import/spreadsheetReader';
import { readSheet } from '../../src/lib/import/workbookSheets';
import { applyBulkFix } from '../../src/lib/import/wizard/validationFixes';
import { importRows, openClinicDb, stubLocalStorage, visitSheet } from './importRoad';
import { inEachZone, localDay } from './zones';

const PY = '/usr/bin/python3';
let dir: string;

function arrayBuffer(bytes: Uint8Array): ArrayBuffer {
  return bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.byteLength) as ArrayBuffer;
}

beforeAll(() => {
  dir = mkdtempSync(join(tmpdir(), 'morvid-dates-'));
  // Real tools write the workbooks: a date cell, a date-time cell at 23:30 and a birth date cell,
  // formatted day first (xlwt) and ISO (openpyxl), with a blank row between the two people.
  execFileSync(PY, [
    '-c',
    `import sys, datetime, openpyxl, xlwt
rows = [('Name', 'Visit', 'Seen at', 'Date of birth'),
        ('a', datetime.date(2024, 3, 7), datetime.datetime(2024, 3, 7, 23, 30), datetime.date(1975, 3, 17)),
        None,
        ('b', datetime.date(2020, 5, 13), datetime.datetime(2020, 5, 13, 0, 30), datetime.date(1962, 12, 31))]
wb = openpyxl.Workbook(); ws = wb.active
for r in rows: ws.append(r if r else [None] * 4)
wb.save(sys.argv[1] + '/dates.xlsx')
w = xlwt.Workbook(); s = w.add_sheet('s')
styles = [None, xlwt.easyxf(num_format_str='DD/MM/YYYY'), xlwt.easyxf(num_format_str='DD/MM/YYYY HH:MM'), xlwt.easyxf(num_format_str='D.M.YYYY')]
for i, r in enumerate(rows):
    if not r: continue
    for j, v in enumerate(r):
        if i == 0 or styles[j] is None: s.write(i, j, v)
        else: s.write(i, j, v, styles[j])
w.save(sys.argv[1] + '/dates.xls')`,
    dir,
  ]);
});

afterAll(() => rmSync(dir, { recursive: true, force: true }));

describe('text dates', () => {
  const cases: [string, string | null][] = [
    ['13/05/2020', '2020-05-13'],
    ['05/03/2020', '2020-03-05'],
    ['5/3/2020', '2020-03-05'],
    ['13-05-2020', '2020-05-13'],
    ['13.05.2020', '2020-05-13'],
    ['٠٥/٠٣/٢٠٢٠', '2020-03-05'],
    ['2020-05-13', '2020-05-13'],
    ['  2020-5-13 ', '2020-05-13'],
    ['29/02/2024', '2024-02-29'],
    ['29/02/2023', null],
    ['31/04/2020', null],
    ['13/13/2020', null],
    ['05/03/20', null],
    ['2020/05/13', null],
    ['13/05-2020', null],
    ['May 5, 2020', null],
    ['20200513', null],
    ['', null],
  ];
  it.each(cases)('%s reads as %s', (text, day) => {
    const date = parseImportDateText(text);
    expect(date && `${date.year}-${String(date.month).padStart(2, '0')}-${String(date.day).padStart(2, '0')}`).toBe(day);
  });

  inEachZone('a day keeps its calendar day, a time its wall clock', () => {
    expect(localDay(readImportDateCell('13/05/2020') as number)).toBe('2020-05-13 12:00');
    expect(localDay(readImportDateCell('05/03/2020 23:30') as number)).toBe('2020-03-05 23:30');
    expect(localDay(readImportDateCell('2024-03-07 23:30:00') as number)).toBe('2024-03-07 23:30');
    // Daylight saving starts on these days in Damascus and New York: noon exists on both.
    expect(localDay(importDateToMs({ year: 2022, month: 3, day: 25 }))).toBe('2022-03-25 12:00');
    expect(localDay(importDateToMs({ year: 2024, month: 3, day: 10 }))).toBe('2024-03-10 12:00');
    expect(readImportDateCell('not a date')).toBe('invalid');
    expect(readImportDateCell('  ')).toBeNull();
  });
  inEachZone('a moment written in UTC (the export\'s visit times) is that moment, to the millisecond', () => {
    for (const ms of [Date.UTC(2020, 0, 1, 9, 30), Date.UTC(2024, 2, 7, 23, 59, 59, 999), Date.UTC(2024, 2, 7, 21, 0, 0, 250), Date.UTC(1999, 11, 31, 0, 0, 0, 1)]) {
      expect(readImportDateCell(new Date(ms).toISOString())).toBe(ms);
    }
    expect(readImportDateCell('2020-05-13T10:00:00Z')).toBe(Date.UTC(2020, 4, 13, 10));
    expect(readImportDateCell('2020-05-13T10:00Z')).toBe(Date.UTC(2020, 4, 13, 10));
    expect(readImportDateCell('2020-02-30T10:00:00.000Z')).toBe('invalid');
    expect(readImportDateCell('2020-05-13Z')).toBe('invalid');
  });
});

describe('date cells of real files', () => {
  inEachZone('xlsx written by openpyxl', () => {
    const { rows, emptyRowsSkipped } = readWorkbookRows(arrayBuffer(readFileSync(join(dir, 'dates.xlsx'))), 'xlsx');
    expect(rows.map((r) => [r.Visit, r['Seen at'], r['Date of birth']])).toEqual([
      ['2024-03-07', '2024-03-07 23:30:00', '1975-03-17'],
      ['2020-05-13', '2020-05-13 00:30:00', '1962-12-31'],
    ]);
    expect(emptyRowsSkipped).toBe(1);
    expect(localDay(readImportDateCell(rows[0]['Seen at']) as number)).toBe('2024-03-07 23:30');
  });

  inEachZone('xls written by xlwt, checked against xlrd', () => {
    const { rows } = readWorkbookRows(arrayBuffer(readFileSync(join(dir, 'dates.xls'))), 'xls');
    const peer = JSON.parse(
      execFileSync(PY, [
        '-c',
        `import sys, json, xlrd, datetime
b = xlrd.open_workbook(sys.argv[1]); s = b.sheet_by_index(0)
out = []
for r in range(1, s.nrows):
    cells = [s.cell(r, c) for c in range(1, 4)]
    if all(c.ctype == xlrd.XL_CELL_EMPTY for c in cells): continue
    out.append([xlrd.xldate.xldate_as_datetime(c.value, b.datemode).isoformat(' ') for c in cells])
print(json.dumps(out))`,
        join(dir, 'dates.xls'),
      ], { encoding: 'utf8' }),
    ) as string[][];
    const ours = rows.map((r) => [r.Visit, r['Seen at'], r['Date of birth']].map((v) => String(v)));
    expect(ours.map((line) => line.map((v) => (v.length === 10 ? `${v} 00:00:00` : v)))).toEqual(peer);
  });

  inEachZone('Access date cells keep their day', () => {
    const stored = (days: number) => {
      const b = Buffer.alloc(8);
      b.writeDoubleLE(days);
      return (readDateTime as (buffer: Buffer) => Date)(b);
    };
    // 45358 = 2024-03-07, 45358.979166… = 23:30 that day.
    expect(accessCellValue(stored(45358))).toBe('2024-03-07');
    expect(accessCellValue(stored(45358 + 23.5 / 24))).toBe('2024-03-07 23:30:00');
    const visits = buildPendingVisits([{ d: accessCellValue(stored(45358)), p: '1' }], [
      { sourceColumn: 'd', targetField: 'visitDate' },
      { sourceColumn: 'p', targetField: 'sourcePatientId' },
    ]);
    expect(localDay(visits[0].visitDate!)).toBe('2024-03-07 12:00');
  });
});

describe('birth dates and visit dates in validation', () => {
  inEachZone('a full date in the year-of-birth column gives its year', () => {
    for (const cell of ['17/03/1975', '1975-03-17', '17.03.1975']) {
      const row = normalizeImportRow({ fullName: 'ريم', yearOfBirth: cell });
      expect(validateRow(row, 1, 2026)).toEqual([]);
      expect(toValidatedPatient(row, 2026).yearOfBirth).toBe(1975);
    }
  });

  it('maps the birth-date headers to the year of birth', () => {
    const { mapping } = autoMapColumns(['الاسم', 'تاريخ الميلاد', 'date of birth', 'DOB', 'Birth Date']);
    expect(mapping).toMatchObject({ 'تاريخ الميلاد': 'yearOfBirth', 'date of birth': 'yearOfBirth', DOB: 'yearOfBirth', 'Birth Date': 'yearOfBirth' });
  });

  it('the clamp fix never turns a value that is not plainly a year into one', () => {
    const invalid = [
      { row: 1, data: { fullName: 'a', yearOfBirth: '19800317' }, errors: [{ row: 1, field: 'yearOfBirth', messageKey: 'import.error.yearOutOfRange' }] },
      { row: 2, data: { fullName: 'b', yearOfBirth: '31/02/1975' }, errors: [{ row: 2, field: 'yearOfBirth', messageKey: 'import.error.yearOutOfRange' }] },
      { row: 3, data: { fullName: 'c', yearOfBirth: '1849' }, errors: [{ row: 3, field: 'yearOfBirth', messageKey: 'import.error.yearOutOfRange' }] },
    ];
    const outcome = applyBulkFix(invalid, new Set(), { field: 'yearOfBirth', messageKey: 'import.error.yearOutOfRange' }, { kind: 'clampYear' }, 2026);
    expect(outcome.valid.map((p) => [p.fullName, p.yearOfBirth])).toEqual([['c', 1850]]);
    expect(outcome.invalid.map((r) => r.data.yearOfBirth)).toEqual(['19800317', '31/02/1975']);
  });

  inEachZone('an unreadable visit date keeps the visit out, a readable one is its day', () => {
    const mappings = [
      { sourceColumn: 'date', targetField: 'visitDate' as const },
      { sourceColumn: 'pid', targetField: 'sourcePatientId' as const },
    ];
    const pending = buildPendingVisits(
      [
        { date: '13/05/2020', pid: '1' },
        { date: '05/03/2020', pid: '1' },
        { date: '2020-13-45', pid: '1' },
        { date: '', pid: '1' },
      ],
      mappings,
    );
    expect(pending.slice(0, 2).map((v) => localDay(v.visitDate!))).toEqual(['2020-05-13 12:00', '2020-03-05 12:00']);
    const { valid, errors } = validateVisits(pending, Date.UTC(2026, 0, 1));
    expect(valid).toHaveLength(3);
    expect(errors).toEqual([{ row: 3, field: 'visitDate', message: UNREADABLE_VISIT_DATE }]);
    expect(UNREADABLE_VISIT_DATE).toContain(ACCEPTED_DATE_FORMS);
  });
});

describe('visit dates of a workbook through the commit', () => {
  // A patients and a visits sheet linked by file number, written by openpyxl and by xlwt: visit
  // dates as text day first in the three forms, date cells, and date-times near midnight.
  const visits: [string, string, string][] = [
    ['F-1', 't:05/03/2020', '2020-03-05 12:00'],
    ['F-1', 't:13-05-2020', '2020-05-13 12:00'],
    ['F-2', 't:07.11.2019 08:15', '2019-11-07 08:15'],
    ['F-2', 'd:2024-03-07', '2024-03-07 12:00'],
    ['F-3', 'dt:2024-03-07T23:30:00', '2024-03-07 23:30'],
    ['F-3', 'dt:2021-01-01T00:30:00', '2021-01-01 00:30'],
  ];
  beforeAll(() => {
    stubLocalStorage();
    execFileSync(PY, [
      '-c',
      `import sys, json, datetime, openpyxl, xlwt
visits = json.loads(sys.argv[2])
patients = [('رقم الإضبارة', 'الاسم', 'اسم الأب', 'سنة الميلاد'), ('F-1', 'سامر الحلبي', 'يوسف', 1980), ('F-2', 'ليلى الشامي', 'محمد', 1975), ('F-3', 'رامي العطار', 'خالد', 1990)]
def cell(v):
    kind, text = v.split(':', 1)
    if kind == 'd': return datetime.date.fromisoformat(text)
    if kind == 'dt': return datetime.datetime.fromisoformat(text)
    return text
rows = [('رقم الإضبارة', 'تاريخ الزيارة', 'التشخيص')] + [(f, cell(v), 'زيارة %d' % i) for i, (f, v, _) in enumerate(visits)]
wb = openpyxl.Workbook(); wb.remove(wb.active)
for title, table in (('المرضى', patients), ('الزيارات', rows)):
    ws = wb.create_sheet(title)
    for r in table: ws.append(list(r))
wb.save(sys.argv[1] + '/visits.xlsx')
w = xlwt.Workbook()
styles = {datetime.date: xlwt.easyxf(num_format_str='DD/MM/YYYY'), datetime.datetime: xlwt.easyxf(num_format_str='DD/MM/YYYY HH:MM')}
for title, table in (('المرضى', patients), ('الزيارات', rows)):
    s = w.add_sheet(title)
    for i, r in enumerate(table):
        for j, v in enumerate(r):
            style = styles.get(type(v))
            if style: s.write(i, j, v, style)
            else: s.write(i, j, v)
w.save(sys.argv[1] + '/visits.xls')`,
      dir,
      JSON.stringify(visits),
    ]);
  });

  inEachZone('each visit lands on the day and time the file gives', async () => {
    for (const type of ['xlsx', 'xls'] as const) {
      const buffer = arrayBuffer(readFileSync(join(dir, `visits.${type}`)));
      const patients = readSheet(buffer, type, 'المرضى');
      const sheet = readSheet(buffer, type, 'الزيارات');
      const db = await openClinicDb();
      try {
        await importRows(db, patients.headers, patients.rows, visitSheet(patients.headers, patients.rows, sheet));
        const stored = await db.visits.find({ selector: { _deleted: false } }).exec();
        const fileNumberOf = new Map((await db.patients.find().exec()).map((p) => [p.id, p.clinicFileNumber]));
        const seen = stored.map((v) => [fileNumberOf.get(v.patientId), localDay(v.visitDate), v.diagnosis]).sort((a, b) => String(a[2]).localeCompare(String(b[2])));
        expect(seen, type).toEqual(visits.map(([file, , day], i) => [file, day, `زيارة ${i}`]));
      } finally {
        await db.close();
      }
    }
  });
});
