// Dates of an imported workbook in the desktop program (WebKitGTK): a new clinic imports a
// workbook written by openpyxl whose "تاريخ الميلاد" column holds date cells (one at midnight on
// the first of January, one with a time of day), dates written as text day first (dd/mm/yyyy,
// dd-mm-yyyy, dd.mm.yyyy) and a plain year, with a blank row among the people. The column maps to
// the year of birth by its header, the blank row is counted as skipped (not as an invalid row),
// and each patient lands with the year of the date the file holds, whatever the machine's zone.

import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createClinic, go, snap, T, tid } from './steps.mjs';
import { waitFor } from './webdriver.mjs';

const PASSWORD = 'clinic-pass-2024';

/** Name, father, phone, birth date cell (ISO date, ISO date and time, or text as written), expected year. */
const PEOPLE = [
  ['نزار العطار', 'سليم', '0944310001', { date: '1985-03-04' }, 1985],
  ['رغد الخياط', 'منير', '0944310002', { date: '1992-01-01' }, 1992],
  ['وسيم الصباغ', 'عادل', '0944310003', { datetime: '1979-12-31T23:30:00' }, 1979],
  ['لمى النحاس', 'فريد', '0944310004', '15/06/1990', 1990],
  ['جود القباني', 'هشام', '0944310005', '01-01-2001', 2001],
  ['تيم الدباغ', 'ماهر', '0944310006', '31.12.1968', 1968],
  ['ميس الحداد', 'نبيل', '0944310007', '1975', 1975],
];
const HEADERS = ['الاسم', 'اسم الأب', 'الهاتف', 'تاريخ الميلاد'];

/** The workbook written by openpyxl: date cells as Excel stores them, a blank row after the third person. */
function writeWorkbook() {
  const path = join(mkdtempSync(join(tmpdir(), 'morvid-dates-e2e-')), 'people.xlsx');
  const rows = PEOPLE.map(([name, father, phone, birth]) => [name, father, phone, birth]);
  rows.splice(3, 0, ['', '', '', '']);
  execFileSync(
    '/usr/bin/python3',
    [
      '-c',
      `import json, sys, datetime, openpyxl
headers, rows, path = json.loads(sys.argv[1]), json.loads(sys.argv[2]), sys.argv[3]
wb = openpyxl.Workbook(); ws = wb.active
ws.append(headers)
def cell(c):
    if isinstance(c, dict) and 'date' in c: return datetime.date.fromisoformat(c['date'])
    if isinstance(c, dict): return datetime.datetime.fromisoformat(c['datetime'])
    return None if c == '' else c
for r in rows: ws.append([cell(c) for c in r])
wb.save(path)`,
      JSON.stringify(HEADERS),
      JSON.stringify(rows),
      path,
    ],
    { encoding: 'utf8' },
  );
  return readFileSync(path);
}

/** Puts a file into the wizard's file input, as a drop of the user's file would. */
async function chooseFile(s, name, bytes) {
  await s.waitFor(tid('import-upload'), T);
  await s.execute(
    `const bin = atob(arguments[1]);
     const data = new Uint8Array(bin.length);
     for (let i = 0; i < bin.length; i++) data[i] = bin.charCodeAt(i);
     const input = document.querySelector('[data-testid="import-file-input"]');
     const list = new DataTransfer();
     list.items.add(new File([data], arguments[0], { type: 'application/vnd.openxmlformats-officedocument.spreadsheetml.sheet' }));
     input.files = list.files;
     input.dispatchEvent(new Event('change', { bubbles: true }));`,
    [name, bytes.toString('base64')],
  );
}

const attr = (s, testid, name) => s.execute(`return document.querySelector('[data-testid="${testid}"]')?.getAttribute('${name}') ?? null;`);

export default async function importDates(ctx) {
  const book = writeWorkbook();
  const s = await ctx.launch();
  await createClinic(s, PASSWORD);
  await go(s, '/settings');
  await s.click('[data-tab="import"]');
  await s.click(tid('import-start'));
  await chooseFile(s, 'people.xlsx', book);

  // The birth-date column goes to the year of birth by its header.
  await s.waitFor(tid('import-mapping'), T);
  const birthSelect = `[data-testid="import-map-${HEADERS[3]}"]`;
  await waitFor(async () => (await s.execute('return document.querySelector(arguments[0])?.value;', [birthSelect])) === 'yearOfBirth', {
    timeout: T,
    what: 'the birth-date column mapped to the year of birth',
  });
  await snap(ctx, s, 'mapping');
  await s.click(tid('import-next'));

  // Every person valid, the blank row skipped and said so.
  await s.waitFor(tid('import-validation'), T);
  await waitFor(async () => (await s.text(`${tid('count-valid')}`)).replace(/[٠-٩]/g, (d) => String(d.charCodeAt(0) - 0x660)).includes(String(PEOPLE.length)), {
    timeout: T,
    what: `${PEOPLE.length} valid rows`,
  });
  assert.equal(await attr(s, 'import-empty-rows', 'data-count'), '1', 'the blank row is counted as skipped');
  await snap(ctx, s, 'validation');
  await s.click(`${tid('import-proceed')}:enabled`, T);
  await s.waitFor(tid('import-confirm'), T);
  await s.click(`${tid('import-commit')}:enabled`, T);
  await s.waitFor(tid('import-save-profile'), 60_000);
  await s.click(tid('import-close'));
  await s.waitGone(tid('import-wizard'), T);

  // Each patient with the year of the date in the file.
  await go(s, '/patients');
  const years = await waitFor(
    async () => {
      const rows = await s.execute(`return [...document.querySelectorAll('[data-testid="patients-table"] [data-testid="patient-row"]')].map((r) => r.innerText);`);
      if (rows.length < PEOPLE.length) return null;
      const western = (t) => t.replace(/[٠-٩]/g, (d) => String(d.charCodeAt(0) - 0x660));
      return Object.fromEntries(PEOPLE.map(([name]) => [name, western(rows.find((r) => r.includes(name)) ?? '').match(/\b(18|19|20)\d\d\b/)?.[0] ?? null]));
    },
    { timeout: T, what: 'the imported patients in the list' },
  );
  await snap(ctx, s, 'patients');
  assert.deepEqual(years, Object.fromEntries(PEOPLE.map(([name, , , , year]) => [name, String(year)])));
}
