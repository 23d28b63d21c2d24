// The import wizard's mapping step in the desktop program (WebKitGTK): a new clinic imports a
// workbook written by openpyxl with name parts, an age and two phone columns; the three transforms
// are listed, the age transform is dismissed, undone, dismissed again (listed once its notice
// closes) and reapplied; the preview shows the first five rows; the patients land as written.
// Then a workbook with a patients and a visits sheet: roles suggested, link column detected.

import assert from 'node:assert/strict';
import { PEOPLE, SHEET_PATIENTS, writeWorkbooks } from '../fixtures/import-fixture/mappingWalk.mjs';
import { createClinic, go, snap, T, tid } from './steps.mjs';
import { waitFor } from './webdriver.mjs';

const PASSWORD = 'clinic-pass-2024';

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

const attrs = (s, testid, attr) => s.execute(`return [...document.querySelectorAll('[data-testid="${testid}"]')].map((e) => e.getAttribute('${attr}'));`);

async function waitAttrs(s, testid, attr, expected) {
  await waitFor(async () => JSON.stringify(await attrs(s, testid, attr)) === JSON.stringify(expected), { timeout: T, what: `${testid} ${JSON.stringify(expected)}` });
}

async function commitImport(s) {
  await s.waitFor(tid('import-validation'), T);
  await s.click(`${tid('import-proceed')}:enabled`, T);
  await s.waitFor(tid('import-confirm'), T);
  await s.click(`${tid('import-commit')}:enabled`, T);
  await s.waitFor(tid('import-save-profile'), 60_000);
  await s.click(tid('import-close'));
  await s.waitGone(tid('import-wizard'), T);
}

export default async function importMapping(ctx) {
  const books = writeWorkbooks();
  const s = await ctx.launch();
  await createClinic(s, PASSWORD);
  await go(s, '/settings');
  await s.click('[data-tab="import"]');

  await s.click(tid('import-start'));
  await chooseFile(s, 'people.xlsx', books.people);
  await s.waitFor(tid('import-mapping'), T);
  assert.equal((await attrs(s, 'import-row-count', 'data-count'))[0], String(PEOPLE.length));
  await waitAttrs(s, 'transform-item', 'data-type', ['concat', 'ageToYear', 'phonePriority']);
  const dismissAge = () => s.click(`[data-testid="transform-item"][data-type="ageToYear"] ${tid('transform-dismiss')}`);
  await dismissAge();
  await s.waitFor(tid('transform-dismissed-notice'), T);
  await waitAttrs(s, 'transform-item', 'data-type', ['concat', 'phonePriority']);
  await snap(ctx, s, 'transform-dismissed');
  await s.click(tid('transform-undo'));
  await waitAttrs(s, 'transform-item', 'data-type', ['concat', 'ageToYear', 'phonePriority']);
  await dismissAge();
  await s.waitGone(tid('transform-dismissed-notice'), T);
  await waitAttrs(s, 'transform-dismissed-item', 'data-type', ['ageToYear']);
  await s.click(tid('transform-reapply'));
  await waitAttrs(s, 'transform-item', 'data-type', ['concat', 'ageToYear', 'phonePriority']);
  assert.equal((await attrs(s, 'preview-row', 'data-testid')).length, 5);
  await snap(ctx, s, 'mapping');
  await s.click(tid('import-next'));
  await commitImport(s);

  await go(s, '/patients');
  const expected = PEOPLE.map(([first, family]) => `${first} ${family}`);
  await waitFor(
    () => s.execute(`const text = document.querySelector('[data-testid="patients-table"]')?.innerText ?? ''; return arguments[0].every((n) => text.includes(n));`, [expected.slice(0, 5)]),
    { timeout: T, what: 'the imported patients in the list' },
  );

  // A workbook with a patients and a visits sheet.
  await go(s, '/settings');
  await s.click('[data-tab="import"]');
  await s.click(tid('import-start'));
  await chooseFile(s, 'clinic.xlsx', books.clinic);
  await s.waitFor(tid('import-table-selection'), T);
  assert.deepEqual(await attrs(s, 'table-card', 'data-role'), ['patient', 'visit']);
  await snap(ctx, s, 'tables');
  await s.click(tid('import-next'));
  await s.waitFor(tid('import-mapping'), T);
  await s.click(tid('import-next'));
  await s.waitFor(tid('import-visit-mapping'), T);
  assert.deepEqual(await attrs(s, 'visit-link-column', 'data-column'), ['PatientID']);
  await snap(ctx, s, 'visits');
  await s.click(tid('import-next'));
  await commitImport(s);
  await go(s, '/patients');
  await waitFor(() => s.execute(`return (document.querySelector('[data-testid="patients-table"]')?.innerText ?? '').includes(arguments[0]);`, [SHEET_PATIENTS[1][1]]), {
    timeout: T,
    what: 'a patient of the patients sheet',
  });
}
