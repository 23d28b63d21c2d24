// Dates of an imported workbook in the desktop program (WebKitGTK), run in New York's time zone
// (west of UTC, where a date cell read through the local getters of a UTC date lands a day early):
// a new clinic imports a workbook written by openpyxl with a patients sheet and a visits sheet,
// linked by the clinic file number. The patients' "تاريخ الميلاد" column holds date cells (one at
// midnight on the first of January, one with a time of day late in the evening), dates written as
// text day first (dd/mm/yyyy, dd-mm-yyyy, dd.mm.yyyy) and a plain year; the visits' dates are text
// day first in the three forms (05/03/2020 is the fifth of March), date cells and date-time cells
// near midnight; each sheet has a blank row. The birth-date column maps to the year of birth by its
// header and is named as giving its year, the blank rows are counted as skipped (not as invalid
// rows), and each patient lands with the year of the date in the file and each visit on its day
// in the file, read on the patient's page in Arabic, and one of them again in English. The clinic
// writes its numbers in Arabic-Indic digits: the wizard's counts are written in them.

import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chooseFile, commitImport, createClinic, go, snap, T, tid } from './steps.mjs';
import { waitFor } from './webdriver.mjs';

/** The program's time zone for this suite (run.mjs passes it to the program). */
export const timeZone = 'America/New_York';

const PASSWORD = 'clinic-pass-2024';

/** File number, name, father, phone, birth date cell (a date, a date and time, or text as written), expected year. */
const PEOPLE = [
  ['F-1', 'نزار العطار', 'سليم', '0944310001', { date: '1985-03-04' }, 1985],
  ['F-2', 'رغد الخياط', 'منير', '0944310002', { date: '1992-01-01' }, 1992],
  ['F-3', 'وسيم الصباغ', 'عادل', '0944310003', { datetime: '1979-12-31T23:30:00' }, 1979],
  ['F-4', 'لمى النحاس', 'فريد', '0944310004', '15/06/1990', 1990],
  ['F-5', 'جود القباني', 'هشام', '0944310005', '01-01-2001', 2001],
  ['F-6', 'تيم الدباغ', 'ماهر', '0944310006', '31.12.1968', 1968],
  ['F-7', 'ميس الحداد', 'نبيل', '0944310007', '1975', 1975],
];
const HEADERS = ['رقم الإضبارة', 'الاسم', 'اسم الأب', 'الهاتف', 'تاريخ الميلاد'];

/** File number, visit date cell (text as written, a date, or a date and time), diagnosis, the day it is. */
const VISITS = [
  ['F-1', '13/05/2020', 'التهاب لوزات', '2020-05-13'],
  ['F-1', '05/03/2020', 'زكام', '2020-03-05'],
  ['F-2', '13-05-2020', 'صداع', '2020-05-13'],
  ['F-3', '07.11.2019', 'ألم ظهر', '2019-11-07'],
  ['F-4', { date: '2024-03-07' }, 'حساسية', '2024-03-07'],
  ['F-5', { datetime: '2024-03-07T23:30:00' }, 'ارتفاع ضغط', '2024-03-07'],
  ['F-6', { datetime: '2021-01-01T00:30:00' }, 'سكري', '2021-01-01'],
  ['F-7', '1/2/2022', 'فحص دوري', '2022-02-01'],
];
const VISIT_HEADERS = ['رقم الإضبارة', 'تاريخ الزيارة', 'التشخيص'];

const LEVANTINE_MONTHS = ['كانون الثاني', 'شباط', 'آذار', 'نيسان', 'أيار', 'حزيران', 'تموز', 'آب', 'أيلول', 'تشرين الأول', 'تشرين الثاني', 'كانون الأول'];
const ENGLISH_MONTHS = ['January', 'February', 'March', 'April', 'May', 'June', 'July', 'August', 'September', 'October', 'November', 'December'];

const western = (t) => t.replace(/[٠-٩]/g, (d) => String(d.charCodeAt(0) - 0x660)).replace(/[\u200e\u200f\u061c]/g, '');

/** A long date as the visit card shows it ("13 أيار 2020", "May 13, 2020") as yyyy-mm-dd. */
function shownDay(text) {
  const plain = western(text).replace(/\s+/g, ' ').trim();
  const names = /[\u0600-\u06ff]/.test(plain) ? LEVANTINE_MONTHS : ENGLISH_MONTHS;
  const month = names.findIndex((m) => plain.includes(m));
  const day = plain.match(/\b(\d{1,2})\b/)?.[1];
  const year = plain.match(/\b(\d{4})\b/)?.[1];
  if (month < 0 || !day || !year) return `unread: ${text}`;
  return `${year}-${String(month + 1).padStart(2, '0')}-${day.padStart(2, '0')}`;
}

/** The workbook written by openpyxl: date cells as Excel stores them, a blank row in each sheet. */
function writeWorkbook() {
  const path = join(mkdtempSync(join(tmpdir(), 'morvid-dates-e2e-')), 'clinic.xlsx');
  const people = PEOPLE.map((p) => p.slice(0, 5));
  people.splice(3, 0, ['', '', '', '', '']);
  const visits = VISITS.map((v) => v.slice(0, 3));
  visits.splice(4, 0, ['', '', '']);
  execFileSync(
    '/usr/bin/python3',
    [
      '-c',
      `import json, sys, datetime, openpyxl
sheets, path = json.loads(sys.argv[1]), sys.argv[2]
def cell(c):
    if isinstance(c, dict) and 'date' in c: return datetime.date.fromisoformat(c['date'])
    if isinstance(c, dict): return datetime.datetime.fromisoformat(c['datetime'])
    return None if c == '' else c
wb = openpyxl.Workbook(); wb.remove(wb.active)
for title, rows in sheets:
    ws = wb.create_sheet(title)
    for r in rows: ws.append([cell(c) for c in r])
wb.save(path)`,
      JSON.stringify([
        ['المرضى', [HEADERS, ...people]],
        ['الزيارات', [VISIT_HEADERS, ...visits]],
      ]),
      path,
    ],
    { encoding: 'utf8' },
  );
  return readFileSync(path);
}

const attr = (s, testid, name) => s.execute(`return document.querySelector('[data-testid="${testid}"]')?.getAttribute('${name}') ?? null;`);

/** A screenshot once the page has painted its last change (a picture taken at once can show the step before). */
async function shot(ctx, s, name) {
  await s.evaluate('await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));');
  await snap(ctx, s, name);
}

/** The patient's visit cards on its page: diagnosis and the day shown. */
async function visitsOnPage(s, name, count) {
  await go(s, '/patients');
  await waitFor(() => s.execute(`return [...document.querySelectorAll('[data-testid="patients-table"] [data-testid="patient-row"]')].some((r) => r.innerText.includes(arguments[0]));`, [name]), {
    timeout: T,
    what: `${name} in the list`,
  });
  await s.execute(`[...document.querySelectorAll('[data-testid="patients-table"] [data-testid="patient-row"]')].find((r) => r.innerText.includes(arguments[0])).click();`, [name]);
  return waitFor(
    async () => {
      const cards = await s.execute(
        `return [...document.querySelectorAll('[data-testid="visit-card"]')].map((c) => [c.querySelector('[data-testid="visit-title"]').innerText.trim(), c.querySelector('[data-testid="visit-title"]').nextElementSibling.firstElementChild.innerText]);`,
      );
      return cards.length === count ? cards.map(([title, date]) => [title, shownDay(date)]) : null;
    },
    { timeout: T, what: `${count} visits of ${name}` },
  );
}

export default async function importDates(ctx) {
  const book = writeWorkbook();
  const s = await ctx.launch();
  assert.equal(await s.execute('return Intl.DateTimeFormat().resolvedOptions().timeZone;'), timeZone, 'the program runs in the suite\'s time zone');
  await createClinic(s, PASSWORD);
  await go(s, '/settings');
  await s.click('[data-tab="display"]');
  await s.click(`${tid('number-format-group')} [data-value="arab"]`);
  await waitFor(() => s.execute('return localStorage.getItem("morvid-number-format") === "arab";'), { timeout: T, what: 'Arabic-Indic digits chosen' });
  await s.click('[data-tab="import"]');
  await s.click(tid('import-start'));
  await chooseFile(s, 'clinic.xlsx', book);

  // The two sheets, their roles suggested.
  await s.waitFor(tid('import-table-selection'), T);
  // Row counts in Arabic-Indic digits with the plural their number takes (the blank row is a row of the sheet here).
  assert.deepEqual(
    await s.execute(`return [...document.querySelectorAll('[data-testid="table-card"]')].map((c) => c.innerText);`).then((cards) => cards.map((c) => c.match(/[\u0660-\u0669]+ سجل\S*/)?.[0] ?? c)),
    ['٨ سجلات', '٩ سجلات'],
  );
  await s.click(tid('import-next'));

  // The birth-date column goes to the year of birth by its header and is named as giving its year.
  await s.waitFor(tid('import-mapping'), T);
  const birthSelect = `[data-testid="import-map-${HEADERS[4]}"]`;
  await waitFor(async () => (await s.execute('return document.querySelector(arguments[0])?.value;', [birthSelect])) === 'yearOfBirth', {
    timeout: T,
    what: 'the birth-date column mapped to the year of birth',
  });
  assert.equal(await attr(s, 'date-hint', 'data-kind'), 'yearFromDate');
  assert.equal((await s.text(tid('import-row-count'))).trim(), '(٧ سجلات)');
  await shot(ctx, s, 'mapping');
  await s.click(tid('import-next'));

  // The visits linked by the file number, their date column mapped.
  await s.waitFor(tid('import-visit-mapping'), T);
  assert.equal(await attr(s, 'visit-link-column', 'data-column'), HEADERS[0]);
  // Each preview value, Arabic or not ("F-1", "13/05/2020"), starts at its column's right edge, under its header.
  const offsets = await s.execute(`return [...document.querySelectorAll('[data-testid="visit-preview"] th, [data-testid="visit-preview-row"] td')]
    .map((c) => { if (!c.textContent.trim()) return null; const text = document.createRange(); text.selectNodeContents(c); return Math.round(c.getBoundingClientRect().right - text.getBoundingClientRect().right); })
    .filter((d) => d !== null);`);
  assert.ok(offsets.length > VISIT_HEADERS.length && offsets.every((d) => d >= 0 && d <= 8), `preview values at their columns' right edges (${offsets.join(' ')})`);
  await shot(ctx, s, 'visits');
  await s.click(tid('import-next'));

  // Every person valid, the blank rows skipped and said so, every visit linked.
  await s.waitFor(tid('import-validation'), T);
  await waitFor(async () => (await s.text(tid('count-valid'))).includes('٧'), { timeout: T, what: `${PEOPLE.length} valid rows, in Arabic-Indic digits` });
  assert.equal(await attr(s, 'import-empty-rows', 'data-count'), '1', 'the blank patient row is counted as skipped');
  await waitFor(async () => (await attr(s, 'import-visits-linked', 'data-count')) === String(VISITS.length), { timeout: T, what: `${VISITS.length} visits linked` });
  assert.equal(await attr(s, 'import-visits-unlinked', 'data-count'), '0');
  assert.equal(await attr(s, 'import-visits-unreadable-dates', 'data-testid'), null, 'every visit date read');
  await shot(ctx, s, 'validation');
  await commitImport(s);

  // Each patient with the year of the date in the file.
  await go(s, '/patients');
  const years = await waitFor(
    async () => {
      const rows = await s.execute(`return [...document.querySelectorAll('[data-testid="patients-table"] [data-testid="patient-row"]')].map((r) => r.innerText);`);
      if (rows.length < PEOPLE.length) return null;
      return Object.fromEntries(PEOPLE.map(([, name]) => [name, western(rows.find((r) => r.includes(name)) ?? '').match(/\b(18|19|20)\d\d\b/)?.[0] ?? null]));
    },
    { timeout: T, what: 'the imported patients in the list' },
  );
  await shot(ctx, s, 'patients');
  assert.deepEqual(years, Object.fromEntries(PEOPLE.map(([, name, , , , year]) => [name, String(year)])));

  // Each visit on its patient's page, on the day the file gives.
  for (const [file, name] of PEOPLE) {
    const expected = VISITS.filter(([f]) => f === file).map(([, , diagnosis, day]) => [diagnosis, day]);
    const shown = await visitsOnPage(s, name, expected.length);
    assert.deepEqual(shown.sort(), expected.sort(), `the visits of ${name}`);
  }
  await shot(ctx, s, 'visit-page');

  // The fifth of March in English, not the third of May.
  await s.click(`header ${tid('language-toggle')}`);
  await waitFor(() => s.execute('return document.documentElement.lang === "en";'), { timeout: T, what: 'the English UI' });
  const english = await visitsOnPage(s, PEOPLE[0][1], 2);
  assert.deepEqual(english.sort(), [['التهاب لوزات', '2020-05-13'], ['زكام', '2020-03-05']]);
  const dates = await s.execute(`return [...document.querySelectorAll('[data-testid="visit-card"] [data-testid="visit-title"]')].map((t) => t.nextElementSibling.firstElementChild.innerText);`);
  assert.ok(dates.some((d) => /March 5, 2020/.test(western(d))), `the English date of the visit of 5 March (${dates.join(' · ')})`);
  await shot(ctx, s, 'visit-page-en');
}
