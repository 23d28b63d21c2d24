// Every main screen of the desktop program (WebKitGTK) read in both languages: a clinic with
// patients, visits, appointments, a walk-in, staff, a backup and its own sync hub is walked in
// Arabic with Arabic-Indic digits and in English (in Arabic with Western digits too on demand). On each screen
// the visible texts are checked (tests/textAudit.mjs): no Latin words but the allowed names and
// no digits of the other system in Arabic, no Arabic in English; the clinic's own data and the
// identifiers shown verbatim (translate="no") aside. A picture of each screen is kept
// (desktop-screens-languages-<mode>-<screen>.png). MORVID_WALK_REPORT=1 lists the findings of the
// whole walk instead of stopping at the first screen that has any.

import assert from 'node:assert/strict';
import { readdirSync, readFileSync } from 'node:fs';
import { hostname } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { auditScreenTexts } from '../../tests/textAudit.mjs';
import { addDoctorWorkingEveryDay, addWalkInFor, createClinic, createPatient, dateText, setDate, go, pressKey, snap, T, tid } from './steps.mjs';
import { sleep, waitFor } from './webdriver.mjs';

const PASSWORD = 'languages-pass-24';
const LOCALES = join(dirname(fileURLToPath(import.meta.url)), '../../src/i18n/locales');

/** The Latin names the translation modules allow inside Arabic texts (their latinWords lists). */
function allowedLatinWords() {
  const words = new Set();
  for (const file of readdirSync(LOCALES)) {
    const list = /latinWords\s*=\s*\[([^\]]*)\]/.exec(readFileSync(join(LOCALES, file), 'utf8'))?.[1] ?? '';
    for (const m of list.matchAll(/'([^']+)'/g)) words.add(m[1]);
  }
  return [...words];
}
const REPORT = process.env.MORVID_WALK_REPORT === '1';
const PATIENTS = [
  { fullName: 'أحمد الخطيب', fatherName: 'محمود', yearOfBirth: 1985, phone: '0944123456' },
  { fullName: 'ليلى حداد', fatherName: 'سمير', yearOfBirth: 1992, phone: '0933555123' },
  { fullName: 'سامر يوسف', fatherName: 'جميل', yearOfBirth: 1979, phone: '0955777888' },
];
const STAFF = 'سلمى';
// A small file for the import wizard: a row with an age instead of a year, one with a bad phone.
const IMPORT_CSV = 'الاسم,اسم الأب,سنة الميلاد,الهاتف\nمحمد علي,حسن,1980,0944111222\nسعاد علي,حسن,45,0933222333\nرامي نور,سعيد,1999,12\n';
const IMPORT_TEXTS = ['الاسم', 'اسم الأب', 'سنة الميلاد', 'الهاتف', 'محمد علي', 'سعاد علي', 'رامي نور', 'حسن', 'سعيد', 'people.csv', '0944111222', '0933222333'];
// The file's own cells, shown as they stand in its preview and in the check of its rows.
const IMPORT_CELLS = { 'import-mapping': ['1980', '45', '1999', '12'], 'import-validation': ['12'] };
const DOCTOR = 'د. سامي الحلبي';
// The clinic's own texts: names, notes and numbers typed in this suite.
const DATA = [
  ...PATIENTS.flatMap((p) => [p.fullName, p.fatherName, p.phone]),
  'ليلى', // typed into the search
  // The founding device is named after the computer.
  hostname().split('.')[0],
  STAFF,
  DOCTOR,
  'سامي الحلبي',
  'حرارة خفيفة',
  'التهاب البلعوم',
  ...IMPORT_TEXTS,
];

/** Waits until the page's text has not changed for a second (counts and lists have loaded). */
async function settle(s) {
  let last = null;
  let sameSince = Date.now();
  await waitFor(
    async () => {
      const now = await s.execute('return document.body.innerText;');
      if (now !== last) {
        last = now;
        sameSince = Date.now();
        return false;
      }
      return Date.now() - sameSince >= 1000;
    },
    { timeout: T, interval: 250, what: 'the page to settle' },
  );
}

async function openSettingsTab(s, tab) {
  await go(s, '/settings');
  await s.click(`[data-tab="${tab}"]`);
  await s.waitFor(`[data-tab-panel="${tab}"]`, T);
}

/** The screens of the walk: a name and how to reach it from anywhere in the unlocked program. */
const SCREENS = [
  ['dashboard', async (s) => go(s, '/')],
  ['patients', async (s) => go(s, '/patients')],
  [
    'patient-detail',
    async (s) => {
      await go(s, '/patients');
      await s.click(`${tid('patient-row')} ${tid('patient-name')}`);
      await s.waitFor(tid('patient-cover'), T);
    },
  ],
  [
    'patient-create',
    async (s) => {
      await go(s, '/patients');
      await s.click(tid('patients-create'));
      await s.waitFor(tid('create-patient-dialog'), T);
    },
  ],
  ['appointments', async (s) => go(s, '/appointments')],
  [
    'booking',
    async (s) => {
      await go(s, '/appointments');
      await s.click(tid('new-appointment'));
      await s.waitFor(tid('booking-dialog'), T);
    },
  ],
  [
    'walkin-queue',
    async (s) => {
      await go(s, '/appointments');
      await s.click(tid('appointments-tab-walkin'));
      await s.waitFor(tid('walkin-tab'), T);
    },
  ],
  ...['scheduling', 'display', 'accessibility', 'doctors', 'staff', 'backup', 'dbHistory', 'security', 'devices', 'desktop', 'errorLog', 'import', 'privacy', 'help'].map(
    (tab) => [`settings-${tab}`, (s) => openSettingsTab(s, tab)],
  ),
  [
    'restore-dialog',
    async (s) => {
      await openSettingsTab(s, 'dbHistory');
      await s.click(tid('db-history-restore'), 60_000);
      await waitFor(async () => (await s.execute(`return document.querySelector('[data-testid="restore-selected-entry"]')?.dataset.status;`)) === 'ok', {
        timeout: T,
        what: 'the backup checked',
      });
    },
  ],
  [
    'import-mapping',
    async (s) => {
      await openSettingsTab(s, 'import');
      await s.click(tid('import-start'));
      await s.waitFor(tid('import-upload'), T);
      await s.execute(
        `const input = document.querySelector('[data-testid="import-file-input"]');
         const list = new DataTransfer();
         list.items.add(new File([arguments[0]], 'people.csv', { type: 'text/csv' }));
         input.files = list.files;
         input.dispatchEvent(new Event('change', { bubbles: true }));`,
        [IMPORT_CSV],
      );
      await s.waitFor(tid('import-mapping'), T);
    },
  ],
  [
    'import-validation',
    async (s) => {
      await s.click(tid('import-next'));
      await s.waitFor(tid('import-validation'), T);
    },
  ],
  [
    'sync-popover',
    async (s) => {
      await go(s, '/');
      await s.click(tid('sync-chip'));
      await s.waitFor(tid('sync-popover'), T);
    },
  ],
  [
    'search',
    async (s) => {
      await go(s, '/');
      await s.cmd('POST', '/actions', {
        actions: [{ type: 'key', id: 'kb', actions: [{ type: 'keyDown', value: '\uE009' }, { type: 'keyDown', value: 'k' }, { type: 'keyUp', value: 'k' }, { type: 'keyUp', value: '\uE009' }] }],
      });
      await s.waitFor(tid('command-palette'), T);
      await s.type(tid('command-palette-input'), 'ليلى');
    },
  ],
  [
    'lock',
    async (s) => {
      await go(s, '/');
      await s.click(tid('header-lock'));
      await s.waitFor(tid('lock-pin'), T);
    },
  ],
];

/** Closes what a screen opened: dialogs and pop-overs by Escape, the lock by the admin's choice. */
async function leave(s, name) {
  // The lock is left with the clinic password after its picture; the mapping step goes on to the validation.
  if (name === 'lock' || name === 'import-mapping') return;
  for (let i = 0; i < 3 && (await s.find('[role="dialog"], [data-testid="sync-popover"], [data-testid="command-palette"]')); i++) {
    await pressKey(s, '\uE00C');
    await sleep(300);
    const ask = await s.find(tid('confirm-accept'));
    if (ask) await s.click(tid('confirm-accept'));
  }
}

export default async function screensLanguages(ctx) {
  const s = await ctx.launch();
  await createClinic(s, PASSWORD);

  // The clinic's data: staff, a doctor working every day, patients, a visit, bookings, a walk-in, a backup.
  await go(s, '/settings');
  await s.click('[data-tab="staff"]');
  await s.click(tid('staff-create'));
  await s.type(tid('staff-name'), STAFF);
  await s.type(tid('staff-pin'), '2468');
  await s.click(tid('staff-save'));
  await s.waitGone(tid('staff-dialog'), T);
  await addDoctorWorkingEveryDay(s, DOCTOR);

  for (const [i, p] of PATIENTS.entries()) {
    await createPatient(s, p);
    await s.waitFor(tid('visit-dialog'), T);
    if (i === 0) {
      await s.type(tid('visit-doctorNotes'), 'حرارة خفيفة');
      await s.type(tid('visit-payment'), '1500');
      await setDate(s, tid('visit-followUp'), dateText(new Date()));
      await s.click(tid('visit-more'));
      await s.type(tid('visit-diagnosis'), 'التهاب البلعوم');
      await s.click(tid('visit-submit'));
    } else {
      await s.click(tid('visit-cancel'));
    }
    await s.waitGone(tid('visit-dialog'), T);
  }

  const tomorrow = new Date();
  tomorrow.setDate(tomorrow.getDate() + 1);
  for (const [day, name] of [
    [new Date(), PATIENTS[0].fullName],
    [tomorrow, PATIENTS[1].fullName],
  ]) {
    await go(s, '/appointments');
    await s.click(tid('new-appointment'));
    await s.waitFor(tid('booking-dialog'), T);
    await setDate(s, tid('booking-date'), dateText(day));
    await s.type(tid('booking-patient-search'), name.split(' ')[0]);
    await s.click(tid('booking-patient-option'), T);
    await s.waitFor(tid('booking-patient-card'), T);
    await s.type(tid('booking-start'), '10:00');
    await s.click(tid('booking-submit'));
    const asked = await waitFor(async () => ((await s.find(tid('booking-conflict-confirm'))) ? 'asked' : (await s.find(tid('booking-dialog'))) ? null : 'saved'), {
      timeout: T,
      what: 'the booking saved or asked about',
    });
    if (asked === 'asked') await s.click(`${tid('booking-conflict-confirm')} ${tid('confirm-accept')}`);
    await s.waitGone(tid('booking-dialog'), T);
  }
  await addWalkInFor(s, 'سامر');

  await openSettingsTab(s, 'backup');
  await s.click(tid('backup-now'), T);
  await waitFor(() => s.execute(`const b = document.querySelector('[data-testid="backup-now"]');
      return b && !b.disabled && document.querySelector('[data-testid="backup-health"]')?.dataset.health === 'good';`), {
    timeout: 90_000,
    what: 'the backup written',
  });

  const allowedWords = allowedLatinWords();
  // Arabic with Western digits too on demand (MORVID_WALK_ALL=1, or with the report): the unit
  // suite already checks the digits of both systems, and each mode costs about a minute.
  const modes = [['ar-arab', 'ar', 'arab'], ...(REPORT || process.env.MORVID_WALK_ALL === '1' ? [['ar-latn', 'ar', 'latn']] : []), ['en', 'en', 'latn']];
  const findings = [];
  for (const [mode, language, numbering] of modes) {
    await openSettingsTab(s, 'display');
    await s.click(`[data-testid="number-format-group"] [data-value="${numbering}"]`);
    if ((await s.execute('return document.documentElement.lang;')) !== language) {
      await s.click(`header ${tid('language-toggle')}`);
      await waitFor(async () => (await s.execute('return document.documentElement.lang;')) === language, { timeout: T, what: `the UI in ${language}` });
    }
    for (const [name, reach] of SCREENS) {
      await reach(s);
      await settle(s);
      await snap(ctx, s, `${mode}-${name}`);
      const found = await s.execute(
        `const audit = (${auditScreenTexts.toString()});
         return audit(document.body, arguments[0]);`,
        [{ language, numbering, allowedWords, dataTexts: [...DATA, ...(IMPORT_CELLS[name] ?? [])], layout: true }],
      );
      for (const f of found) findings.push(`${mode} ${name} [${f.where}] ${f.found}: ${f.text}`);
      if (!REPORT) assert.deepEqual(found, [], `${mode} ${name}: texts in the wrong language or digits`);
      await leave(s, name);
      if (name === 'lock') {
        await s.click(tid('lock-use-password'));
        await s.type(tid('lock-password-input'), PASSWORD);
        await s.click(tid('lock-password-submit'));
        await s.waitGone(tid('lock-pin'), T);
      }
    }
  }
  if (findings.length > 0) console.log(`screens-languages findings (${findings.length}):\n  ${findings.join('\n  ')}`);
  assert.deepEqual(findings, []);
}
