// Dates of imported files, run under three time zones in turn (UTC, New York west of it, Damascus
// east of it): text dates are read day first or as ISO, whatever the engine; date cells written by
// openpyxl and xlwt, and the Access reader's date values, keep the calendar day of the file; a full
// date in the year-of-birth column gives its year; an unreadable visit date keeps the visit out.
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';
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
import { applyBulkFix } from '../../src/lib/import/wizard/validationFixes';

const ZONES = ['UTC', 'America/New_York', 'Asia/Damascus'] as const;
const PY = '/usr/bin/python3';
const savedTz = process.env.TZ;
let dir: string;

function inEachZone(name: string, body: (zone: string) => void | Promise<void>) {
  for (const zone of ZONES) {
    it(`${name} [${zone}]`, async () => {
      process.env.TZ = zone;
      await body(zone);
    });
  }
}

afterEach(() => {
  process.env.TZ = savedTz;
});

/** The local calendar day (and time) of a moment, as the screens show it. */
function localDay(ms: number): string {
  const d = new Date(ms);
  const p = (n: number) => String(n).padStart(2, '0');
  return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())} ${p(d.getHours())}:${p(d.getMinutes())}`;
}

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
