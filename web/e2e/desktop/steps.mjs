// Steps the desktop suites share (not a suite itself): navigation, keys, the first launch of a new
// clinic, unlocking, the import wizard's file choice and commit, and a picture of a screen kept as
// a test artefact.

import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { waitFor } from './webdriver.mjs';

export const T = 30_000;
export const tid = (id) => `[data-testid="${id}"]`;

/** In-app navigation: a click on the header's link (a reload would lock the database again). */
export async function go(s, path) {
  await s.click(`header a[href="${path}"]`);
  await waitFor(async () => new URL(await s.url()).pathname === path.split('?')[0], { timeout: T, what: `the page ${path}` });
}

export async function pressKey(s, key) {
  await s.cmd('POST', '/actions', { actions: [{ type: 'key', id: 'kb', actions: [{ type: 'keyDown', value: key }, { type: 'keyUp', value: key }] }] });
}

export async function closeTourIfShown(s) {
  // The tour opens over the dashboard shortly after the first visit; Escape ends it for good.
  const shown = await waitFor(() => s.find('.driver-popover'), { timeout: 5000, what: 'the tour' }).catch(() => null);
  if (!shown) return;
  await pressKey(s, '\uE00C');
  await s.waitGone('.driver-popover', T);
}

/** Keeps a picture of a screen as a test artefact (desktop-<suite>-<name>.png). */
export async function snap(ctx, s, name) {
  writeFileSync(join(ctx.artifacts, `desktop-${ctx.name}-${name}.png`), await s.screenshot());
}

export async function unlockWithPassword(s, password) {
  await s.type(tid('password-input'), password);
  await s.click(tid('password-submit'));
}

/** First launch of a new clinic up to its dashboard: password, recovery key, consent, tour. */
export async function createClinic(s, password) {
  await s.click(tid('fork-new'), T);
  await s.waitFor(tid('first-run-form'));
  await unlockWithPassword(s, password);
  await s.waitFor(tid('recovery-key-screen'), 60_000);
  const key = (await s.text(tid('recovery-key'))).trim();
  assert.match(key, /^[A-Z0-9]{4}(-[A-Z0-9]{4}){7}$/);
  await s.click(tid('recovery-confirm'));
  await s.click(tid('recovery-continue'));
  await acceptConsent(s);
  return key;
}

/** The privacy consent, then the dashboard with its tour closed. */
export async function acceptConsent(s) {
  await s.waitFor(tid('privacy-consent'), T);
  await s.click(tid('consent-data-storage'));
  await s.click(tid('consent-accept'));
  await s.waitFor(tid('page-dashboard'), T);
  await closeTourIfShown(s);
}

/** A new patient through the create dialog; the visit dialog that follows is closed unsaved. */
export async function createPatient(s, { fullName, fatherName, yearOfBirth, phone }) {
  await go(s, '/patients');
  await s.open(tid('patients-create'), tid('create-patient-dialog'), T);
  await s.type(tid('patient-fullName'), fullName);
  if (fatherName) await s.type(tid('patient-fatherName'), fatherName);
  if (yearOfBirth) await s.type(tid('patient-yearOfBirth'), String(yearOfBirth));
  if (phone) await s.type(tid('patient-phone'), phone);
  await s.click(tid('patient-submit'));
  await s.waitGone(tid('create-patient-dialog'), T);
}

/** The names in the patients table, as shown. */
export async function patientNames(s) {
  return s.execute(`return [...document.querySelectorAll('[data-testid="patient-row"] [data-testid="patient-name"]')].map((n) => n.innerText.trim());`);
}

/** The environment of one program data folder: home, XDG folders and a private runtime folder. */
export function folderEnv(folder) {
  for (const sub of ['home', 'data', 'run', 'home/.config', 'home/.cache']) mkdirSync(join(folder, sub), { recursive: true, mode: 0o700 });
  return {
    ...process.env,
    HOME: join(folder, 'home'),
    XDG_DATA_HOME: join(folder, 'data'),
    XDG_RUNTIME_DIR: join(folder, 'run'),
    XDG_CONFIG_HOME: join(folder, 'home/.config'),
    XDG_CACHE_HOME: join(folder, 'home/.cache'),
  };
}

/** A doctor (general practice) working every day of the week with the default sessions. */
export async function addDoctorWorkingEveryDay(s, fullName) {
  await go(s, '/settings');
  await s.click('[data-tab="doctors"]');
  await s.click(tid('doctor-create'));
  await s.type(tid('doctor-fullName'), fullName);
  await s.type(tid('doctor-specialization-search'), 'عام');
  await s.click(tid('specialization-general'));
  await s.click(tid('doctor-submit'));
  const word = fullName.split(' ').at(-2) ?? fullName;
  await waitFor(() => s.execute(`return [...document.querySelectorAll('[data-testid="doctor-row"]')].some((r) => r.innerText.includes(arguments[0]));`, [word]), {
    timeout: T,
    what: 'the doctor row',
  });
  await s.click(tid('doctor-schedule'));
  await s.waitFor(tid('schedule-editor'), T);
  for (const day of [0, 1, 2, 3, 4, 5, 6]) {
    const box = `${tid(`schedule-day-${day}`)} ${tid('schedule-working')}`;
    if (!(await s.execute('return document.querySelector(arguments[0])?.checked === true;', [box]))) await s.click(box);
  }
  await s.click(tid('schedule-save'));
  await s.waitGone(tid('schedule-editor'), T);
}

const FILE_TYPES = {
  xlsx: 'application/vnd.openxmlformats-officedocument.spreadsheetml.sheet',
  xls: 'application/vnd.ms-excel',
  csv: 'text/csv',
};

/** Puts a file into the import wizard's file input, as a drop of the user's file would. */
export async function chooseFile(s, name, bytes) {
  await s.waitFor(tid('import-upload'), T);
  await s.execute(
    `const bin = atob(arguments[1]);
     const data = new Uint8Array(bin.length);
     for (let i = 0; i < bin.length; i++) data[i] = bin.charCodeAt(i);
     const input = document.querySelector('[data-testid="import-file-input"]');
     const list = new DataTransfer();
     list.items.add(new File([data], arguments[0], { type: arguments[2] }));
     input.files = list.files;
     input.dispatchEvent(new Event('change', { bubbles: true }));`,
    [name, bytes.toString('base64'), FILE_TYPES[name.split('.').pop().toLowerCase()] ?? ''],
  );
}

/** From the import wizard's validation step: proceed, commit, and close the wizard at its profile step. */
export async function commitImport(s) {
  await s.waitFor(tid('import-validation'), T);
  await s.click(`${tid('import-proceed')}:enabled`, T);
  await s.waitFor(tid('import-confirm'), T);
  await s.click(`${tid('import-commit')}:enabled`, T);
  await s.waitFor(tid('import-save-profile'), 60_000);
  await s.click(tid('import-close'));
  await s.waitGone(tid('import-wizard'), T);
}
