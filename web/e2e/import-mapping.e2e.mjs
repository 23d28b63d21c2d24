// The import wizard's mapping step in Chromium, in Arabic, on an empty clinic: a workbook written
// by openpyxl with name parts, an age and two phone columns lists its three transforms with their
// previews; one is dismissed, undone, dismissed again (listed once its notice closes) and reapplied;
// the preview shows the first five rows; the imported patients match the workbook. Then a workbook
// with a patients and a visits sheet: the sheets' roles are suggested, the visit link column is
// detected, and the visits land on the right patients. Last a CSV with one row per visit: one
// patient per person, each row one of their visits. Then the clinic exported as a workbook.
import { execFileSync } from 'node:child_process';
import { mkdtempSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { assert, assertNoProblems, E2E_CLINIC_PASSWORD, openApp, READY_STORAGE } from './frame-helpers.mjs';
import { buildImportFixture, openImportFixture } from './fixtures/import-fixture/fixture.mjs';
import { PEOPLE, SHEET_PATIENTS, SHEET_VISITS, writeWorkbooks } from './fixtures/import-fixture/mappingWalk.mjs';

const T = 30_000;
const XLSX_TYPE = 'application/vnd.openxmlformats-officedocument.spreadsheetml.sheet';

async function types(page, id) {
  return page.getByTestId(id).evaluateAll((els) => els.map((e) => e.getAttribute('data-type')));
}

async function waitTypes(page, id, expected) {
  await page.waitForFunction(
    ([testId, want]) => JSON.stringify([...document.querySelectorAll(`[data-testid="${testId}"]`)].map((e) => e.getAttribute('data-type'))) === JSON.stringify(want),
    [id, expected],
    { timeout: T },
  );
}

async function records(context, baseUrl, outDir) {
  const fixture = await openImportFixture(context, baseUrl, outDir);
  const out = await fixture.evaluate((pw) => window.__import.readRecords(pw), E2E_CLINIC_PASSWORD);
  await fixture.close();
  return out;
}

async function finishImport(page, validCount) {
  await page.getByTestId('import-validation').waitFor({ timeout: T });
  await page.waitForFunction(
    (n) => Number((document.querySelector('[data-testid="count-valid"] div')?.textContent ?? '').replace(/[\u0660-\u0669]/g, (d) => String(d.charCodeAt(0) - 0x660)).replace(/[^0-9]/g, '')) === n,
    validCount,
    { timeout: T },
  );
  await page.getByTestId('import-proceed').and(page.locator(':enabled')).waitFor({ timeout: T });
  await page.getByTestId('import-proceed').click();
  await page.getByTestId('import-confirm').waitFor({ timeout: T });
  await page.getByTestId('import-commit').and(page.locator(':enabled')).waitFor({ timeout: T });
  await page.getByTestId('import-commit').click();
  await page.getByTestId('import-save-profile').waitFor({ timeout: T });
  await page.getByTestId('import-close').click();
  await page.getByTestId('import-wizard').waitFor({ state: 'detached', timeout: T });
}

/** Every text of the wizard is translated: no key shows as itself. */
async function assertTranslated(page, where) {
  const text = await page.getByTestId('import-wizard').innerText();
  assert.doesNotMatch(text, /\b(import|incrementalImport|export)\.[a-zA-Z]/, `${where}: an untranslated key`);
}

/** The mapping and table steps in English, left to right, translated, not overflowing. */
async function englishWalk(browser, baseUrl, artifactsDir, books) {
  const context = await browser.newContext({ locale: 'en-US' });
  try {
    const { page, problems } = await openApp(() => context.newPage(), baseUrl, { path: '/settings?tab=import', storage: { ...READY_STORAGE, 'morvid-language': 'en' } });
    await page.getByTestId('import-start').click();
    await page.getByTestId('import-file-input').setInputFiles({ name: 'people.xlsx', mimeType: XLSX_TYPE, buffer: books.people });
    await page.getByTestId('import-mapping').waitFor({ timeout: T });
    assert.equal(await page.evaluate(() => document.documentElement.dir), 'ltr');
    await page.locator('[data-testid="transform-item"][data-type="concat"] [data-testid="transform-dismiss"]').click();
    await page.getByTestId('transform-dismissed-notice').waitFor({ timeout: T });
    await assertTranslated(page, 'en mapping');
    await page.getByTestId('import-wizard').screenshot({ path: `${artifactsDir}/import-mapping-en.png` });
    await page.getByTestId('import-close').click();
    await page.getByTestId('import-start').click();
    await page.getByTestId('import-file-input').setInputFiles({ name: 'clinic.xlsx', mimeType: XLSX_TYPE, buffer: books.clinic });
    await page.getByTestId('import-table-selection').waitFor({ timeout: T });
    await assertTranslated(page, 'en tables');
    await page.getByTestId('import-wizard').screenshot({ path: `${artifactsDir}/import-tables-en.png` });
    assertNoProblems(problems);
  } finally {
    await context.close();
  }
}

export default async ({ browser, baseUrl, artifactsDir }) => {
  const outDir = await buildImportFixture();
  const books = writeWorkbooks();
  const context = await browser.newContext({ locale: 'ar-SY' });
  try {
    const storage = { ...READY_STORAGE, 'morvid-language': 'ar' };
    const { page, problems } = await openApp(() => context.newPage(), baseUrl, { path: '/settings?tab=import', storage });
    await page.getByTestId('settings-import').waitFor({ timeout: T });

    // ---- Transforms, dismissed and reapplied; the preview; the import ----
    await page.getByTestId('import-start').click();
    await page.getByTestId('import-file-input').setInputFiles({ name: 'people.xlsx', mimeType: XLSX_TYPE, buffer: books.people });
    await page.getByTestId('import-mapping').waitFor({ timeout: T });
    assert.match(await page.getByTestId('import-file-summary').innerText(), /people\.xlsx/);
    assert.equal(await page.getByTestId('import-row-count').getAttribute('data-count'), String(PEOPLE.length));
    assert.deepEqual(await types(page, 'transform-item'), ['concat', 'ageToYear', 'phonePriority']);
    const ascii = (text) => text.replace(/[\u0660-\u0669]/g, (d) => String(d.charCodeAt(0) - 0x660));
    const samples = (await page.getByTestId('transform-sample').allInnerTexts()).map(ascii);
    const year = new Date().getFullYear();
    assert.match(samples[0], /سامر الحلبي/);
    assert.match(samples[1], new RegExp(String(year - 20)));
    assert.match(samples[2], /0113300000/);
    assert.equal(await page.getByTestId('import-consumed-العمر').getAttribute('data-by'), 'ageToYear');

    const dismissAge = () => page.locator('[data-testid="transform-item"][data-type="ageToYear"] [data-testid="transform-dismiss"]').click();
    await dismissAge();
    await page.getByTestId('transform-dismissed-notice').waitFor({ timeout: T });
    assert.deepEqual(await types(page, 'transform-item'), ['concat', 'phonePriority']);
    assert.equal(await page.getByTestId('import-map-العمر').count(), 1, 'the age column has its select back');
    await page.screenshot({ path: `${artifactsDir}/import-mapping-ar-dismissed.png`, fullPage: true });
    await page.getByTestId('transform-undo').click();
    await waitTypes(page, 'transform-item', ['concat', 'ageToYear', 'phonePriority']);
    assert.equal(await page.getByTestId('transform-dismissed-notice').count(), 0);

    await dismissAge();
    // The notice closes by itself after five seconds; the transform is then listed as dismissed.
    await page.getByTestId('transform-dismissed-notice').waitFor({ state: 'detached', timeout: T });
    assert.deepEqual(await types(page, 'transform-dismissed-item'), ['ageToYear']);
    await page.getByTestId('transform-reapply').click();
    await waitTypes(page, 'transform-item', ['concat', 'ageToYear', 'phonePriority']);
    assert.equal(await page.getByTestId('transform-dismissed-section').count(), 0);

    // The first five rows: the father's name as a field, the two-line address as a block.
    assert.equal(await page.getByTestId('preview-row').count(), 5);
    const firstRow = page.getByTestId('preview-row').first();
    assert.equal(await firstRow.locator('[data-testid="preview-field"][data-header="اسم الأب"]').innerText(), 'اسم الأب: يوسف');
    assert.match(await firstRow.locator('[data-testid="preview-block"][data-header="العنوان"]').innerText(), /حلب\s+شارع 1/);
    const overflow = await page.evaluate(() => {
      const box = document.querySelector('[data-testid="import-wizard"]');
      return box ? box.scrollWidth - box.clientWidth : 0;
    });
    assert.ok(overflow <= 1, `the mapping step overflows by ${overflow}px`);
    await page.getByTestId('import-wizard').screenshot({ path: `${artifactsDir}/import-mapping-ar.png` });
    await assertTranslated(page, 'ar mapping');
    await page.getByTestId('import-next').click();
    await finishImport(page, PEOPLE.length);

    let clinic = await records(context, baseUrl, outDir);
    const byName = new Map(clinic.patients.map((p) => [p.fullName, p]));
    assert.equal(clinic.patients.length, PEOPLE.length);
    for (const [first, family, father, age, mobile, work, address] of PEOPLE) {
      const p = byName.get(`${first} ${family}`);
      assert.ok(p, `${first} ${family} imported`);
      assert.deepEqual(
        [p.fatherName, p.yearOfBirth, p.phone, p.address, p.notes],
        [father, year - Number(age), `0${mobile}`, address, work ? `هواتف إضافية: ${work}` : ''],
        `${first} ${family}`,
      );
    }

    // ---- A patients and a visits sheet ----
    await page.getByTestId('import-start').click();
    await page.getByTestId('import-file-input').setInputFiles({ name: 'clinic.xlsx', mimeType: XLSX_TYPE, buffer: books.clinic });
    await page.getByTestId('import-table-selection').waitFor({ timeout: T });
    const cards = await page.getByTestId('table-card').evaluateAll((els) => els.map((e) => [e.getAttribute('data-table'), e.getAttribute('data-role'), e.getAttribute('data-band')]));
    assert.deepEqual(cards, [
      ['Patients', 'patient', 'high'],
      ['Visits', 'visit', 'high'],
    ]);
    assert.equal(await page.getByTestId('import-patient-table').inputValue(), 'Patients');
    assert.equal(await page.getByTestId('import-visit-table').inputValue(), 'Visits');
    await page.getByTestId('import-wizard').screenshot({ path: `${artifactsDir}/import-tables-ar.png` });
    await assertTranslated(page, 'ar tables');
    await page.getByTestId('import-next').click();
    await page.getByTestId('import-mapping').waitFor({ timeout: T });
    await page.getByTestId('import-next').click();
    await page.getByTestId('import-visit-mapping').waitFor({ timeout: T });
    assert.equal(await page.getByTestId('visit-link-column').getAttribute('data-column'), 'PatientID');
    assert.equal(await page.getByTestId('visit-map-Visit_Date').inputValue(), 'visitDate');
    assert.equal(await page.getByTestId('visit-preview-row').count(), 5);
    await page.getByTestId('import-wizard').screenshot({ path: `${artifactsDir}/import-visits-ar.png` });
    await assertTranslated(page, 'ar visit mapping');
    await page.getByTestId('import-next').click();
    await finishImport(page, SHEET_PATIENTS.length - 1);

    clinic = await records(context, baseUrl, outDir);
    const idOf = new Map(clinic.patients.map((p) => [p.fullName, p.id]));
    const nameOfSource = new Map(SHEET_PATIENTS.slice(1).map((r) => [r[0], r[1]]));
    assert.equal(clinic.visits.length, SHEET_VISITS.length - 1);
    for (const [, ref, date, diagnosis] of SHEET_VISITS.slice(1)) {
      const visit = clinic.visits.find((v) => v.diagnosis === diagnosis);
      assert.ok(visit, `${diagnosis} imported`);
      assert.equal(visit.patientId, idOf.get(nameOfSource.get(ref)), `${diagnosis} belongs to ${nameOfSource.get(ref)}`);
      const d = new Date(visit.visitDate);
      assert.equal(`${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, '0')}-${String(d.getDate()).padStart(2, '0')}`, date);
    }

    // ---- A CSV with one row per visit, the patient's columns repeated ----
    const csv = ['الاسم,اسم الأب,سنة الميلاد,تاريخ الزيارة,العلاج', 'وسيم القاسم,حسن,1975,2024-03-01,أ', 'عبلة الزعبي,علي,1988,2024-03-02,ب', 'وسيم القاسم,حسن,1975,2024-04-01,ج'].join('\n');
    await page.getByTestId('import-start').click();
    await page.getByTestId('import-file-input').setInputFiles({ name: 'visits.csv', mimeType: 'text/csv', buffer: Buffer.from(csv) });
    await page.getByTestId('import-mapping').waitFor({ timeout: T });
    await page.getByTestId('visits-in-rows').check();
    await page.getByTestId('import-next').click();
    await page.getByTestId('import-visit-mapping').waitFor({ timeout: T });
    assert.equal(await page.getByTestId('visit-link-column').getAttribute('data-kind'), 'rows');
    await page.getByTestId('import-next').click();
    await finishImport(page, 2);
    clinic = await records(context, baseUrl, outDir);
    const wasim = clinic.patients.filter((p) => p.fullName === 'وسيم القاسم');
    assert.equal(wasim.length, 1, 'one patient for two visit rows');
    assert.deepEqual(clinic.visits.filter((v) => v.patientId === wasim[0].id).map((v) => v.treatment).sort(), ['أ', 'ج']);

    // ---- Patients in one CSV, their visits in a second file, linked by the clinic file number ----
    const people = ['رقم الأضبارة,الاسم,اسم الأب,سنة الميلاد', 'F-1,نادر الحسن,سعيد,1969', 'F-2,سلمى العمر,فؤاد,1992'].join('\n');
    const apart = ['رقم الأضبارة,تاريخ الزيارة,التشخيص', 'F-2,2024-05-01,زكام', 'F-1,2024-05-02,صداع', 'F-9,2024-05-03,بلا مريض'].join('\n');
    await page.getByTestId('import-start').click();
    await page.getByTestId('import-file-input').setInputFiles({ name: 'people.csv', mimeType: 'text/csv', buffer: Buffer.from(people) });
    await page.getByTestId('import-mapping').waitFor({ timeout: T });
    await page.getByTestId('import-visit-file-input').setInputFiles({ name: 'visits-apart.csv', mimeType: 'text/csv', buffer: Buffer.from(apart) });
    await page.getByTestId('import-visit-file-chosen').waitFor({ timeout: T });
    assert.match(await page.getByTestId('import-visit-file-chosen').innerText(), /visits-apart\.csv/);
    await assertTranslated(page, 'ar visit file');
    await page.getByTestId('import-next').click();
    await page.getByTestId('import-visit-mapping').waitFor({ timeout: T });
    assert.equal(await page.getByTestId('visit-link-column').getAttribute('data-kind'), 'column');
    assert.equal(await page.getByTestId('visit-preview-row').count(), 3);
    await page.getByTestId('import-next').click();
    await finishImport(page, 2);
    clinic = await records(context, baseUrl, outDir);
    const idByName = new Map(clinic.patients.map((p) => [p.fullName, p.id]));
    const apartVisits = clinic.visits.filter((v) => ['زكام', 'صداع', 'بلا مريض'].includes(v.diagnosis));
    assert.deepEqual(apartVisits.map((v) => [v.diagnosis, v.patientId]).sort(), [['زكام', idByName.get('سلمى العمر')], ['صداع', idByName.get('نادر الحسن')]].sort());

    // ---- The export of this clinic: a download in the browser, read by openpyxl, with its audit row ----
    await page.getByTestId('export-format-xlsx').check();
    const [download] = await Promise.all([page.waitForEvent('download', { timeout: T }), page.getByTestId('export-start').click()]);
    assert.match(download.suggestedFilename(), /^morvid-export-\d{4}-\d{2}-\d{2}\.xlsx$/);
    const saved = join(mkdtempSync(join(tmpdir(), 'morvid-export-e2e-')), download.suggestedFilename());
    await download.saveAs(saved);
    const peer = execFileSync('/usr/bin/python3', ['-c', 'import sys, openpyxl\nwb = openpyxl.load_workbook(sys.argv[1], read_only=True)\nprint(",".join(f"{ws.title}:{sum(1 for _ in ws.iter_rows())}" for ws in wb.worksheets))', saved], { encoding: 'utf8' }).trim();
    clinic = await records(context, baseUrl, outDir);
    assert.equal(peer, `المرضى:${clinic.patients.length + 1},الزيارات:${clinic.visits.length + 1}`);
    const fixture = await openImportFixture(context, baseUrl, outDir);
    const { audits } = await fixture.evaluate((pw) => window.__import.read(pw), E2E_CLINIC_PASSWORD);
    await fixture.close();
    assert.deepEqual(audits.filter((a) => a.field === 'export').map((a) => JSON.parse(a.newValue)), [{ format: 'xlsx', patients: clinic.patients.length, visits: clinic.visits.length }]);
    assertNoProblems(problems);
  } finally {
    await context.close();
  }
  await englishWalk(browser, baseUrl, artifactsDir, books);
};
