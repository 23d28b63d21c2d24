// The import wizard in Chromium, in Arabic and then English, on a clinic of 30 patients stored
// without their blind-index key: a 300-row export through every step (mapping, validation with a
// bulk fix and a skipped group, the duplicate review's defaults, the confirmation held until the
// key back-fill is done, the commit and the saved profile), the audit rows "bulk_import" and
// "merge_session", the patients found by search; then an edited export (10 changed, 5 deleted,
// 20 new rows) through the profile's re-import, its exact counts, and the patients it updated
// (in Arabic).
import { assert, assertNoProblems, E2E_CLINIC_PASSWORD, openApp, READY_STORAGE } from './frame-helpers.mjs';
import { buildImportFixture, openImportFixture } from './fixtures/import-fixture/fixture.mjs';
import { editedExport, firstExport, SEEDED, toCsv } from './fixtures/import-fixture/importRows.mjs';

const T = 30_000;
const HOLD_KEY = '__e2e_hold_hmac';

/** Holds every HMAC signature (the blind-index key) while local storage carries the hold key. */
function holdHmacSignatures(key) {
  const sign = SubtleCrypto.prototype.sign;
  SubtleCrypto.prototype.sign = async function (algorithm, cryptoKey, data) {
    const name = typeof algorithm === 'string' ? algorithm : algorithm?.name;
    while (name === 'HMAC' && localStorage.getItem(key) === '1') await new Promise((r) => setTimeout(r, 50));
    return sign.call(this, algorithm, cryptoKey, data);
  };
}

const asciiNumber = (text) => Number(String(text).replace(/[\u0660-\u0669]/g, (d) => String(d.charCodeAt(0) - 0x660)).replace(/[^0-9]/g, ''));

async function counter(page, id) {
  return asciiNumber(await page.getByTestId(id).locator('div').first().textContent());
}

async function waitCounter(page, id, value) {
  await page.waitForFunction(
    ([testId, n]) => {
      const text = document.querySelector(`[data-testid="${testId}"] div`)?.textContent ?? '';
      return Number(text.replace(/[\u0660-\u0669]/g, (d) => String(d.charCodeAt(0) - 0x660)).replace(/[^0-9]/g, '')) === n;
    },
    [id, value],
    { timeout: T },
  );
}

/** The wizard never scrolls sideways (no text runs out of the dialog, in either direction). */
async function assertNoOverflow(page, where) {
  const overflow = await page.evaluate(() => {
    const box = document.querySelector('[data-testid="import-wizard"]');
    return box ? box.scrollWidth - box.clientWidth : 0;
  });
  assert.ok(overflow <= 1, `${where}: the wizard overflows by ${overflow}px`);
}

async function shot(page, artifactsDir, name) {
  await page.getByTestId('import-wizard').screenshot({ path: `${artifactsDir}/${name}.png` });
}

async function readClinic(context, baseUrl, outDir) {
  const fixture = await openImportFixture(context, baseUrl, outDir);
  const state = await fixture.evaluate((pw) => window.__import.read(pw), E2E_CLINIC_PASSWORD);
  await fixture.close();
  return state;
}

async function firstImport(page, lang, artifactsDir, csv) {
  await page.getByTestId('import-start').click();
  await page.getByTestId('import-wizard').waitFor({ timeout: T });
  await page.getByTestId('import-file-input').setInputFiles({ name: 'export.csv', mimeType: 'text/csv', buffer: Buffer.from(csv) });

  // Mapping: the Arabic headers map themselves.
  await page.getByTestId('import-mapping').waitFor({ timeout: T });
  assert.equal(await page.getByTestId('import-map-الاسم').inputValue(), 'fullName');
  assert.equal(await page.getByTestId('import-map-سنة الميلاد').inputValue(), 'yearOfBirth');
  assert.equal(await page.getByTestId('import-profile-banner').count(), 0, 'no profile yet');
  await assertNoOverflow(page, `${lang} mapping`);
  await page.getByTestId('import-next').click();

  // Validation: 20 broken phones and 5 rows without a name.
  await page.getByTestId('import-validation').waitFor({ timeout: T });
  assert.equal(await counter(page, 'count-valid'), 275);
  assert.equal(await counter(page, 'count-invalid'), 25);
  await page.getByTestId('import-proceed').and(page.locator(':enabled')).waitFor({ timeout: T });
  const phoneGroup = page.locator('[data-testid="import-error-group"][data-message="import.error.invalidPhone"]');
  await phoneGroup.getByTestId('bulkfix-open').click();
  await shot(page, artifactsDir, `import-${lang}-bulkfix`);
  await phoneGroup.getByTestId('bulkfix-clear-phone').click();
  await waitCounter(page, 'count-valid', 295);
  assert.equal(await counter(page, 'count-invalid'), 5);
  const nameGroup = page.locator('[data-testid="import-error-group"][data-message="import.error.nameRequired"]');
  await nameGroup.getByRole('button').first().click();
  await waitCounter(page, 'count-invalid', 0);
  await assertNoOverflow(page, `${lang} validation`);
  await shot(page, artifactsDir, `import-${lang}-validation`);
  const duplicates = await counter(page, 'count-duplicates');
  assert.ok(duplicates >= 10, `duplicates found: ${duplicates}`);
  await page.getByTestId('import-proceed').click();

  // Duplicate review: high confidence merges by default, everything else is skipped.
  await page.getByTestId('import-duplicates').waitFor({ timeout: T });
  const cards = await page.getByTestId('duplicate-card').evaluateAll((els) => els.map((e) => [e.getAttribute('data-level'), e.getAttribute('data-action')]));
  assert.equal(cards.length, duplicates);
  const high = cards.filter(([level]) => level === 'high').length;
  assert.ok(high >= 10, `high-confidence matches: ${high}`);
  for (const [level, action] of cards) assert.equal(action, level === 'high' ? 'merge' : 'skip', `${level} defaults to ${action}`);
  await assertNoOverflow(page, `${lang} duplicates`);
  await shot(page, artifactsDir, `import-${lang}-duplicates`);
  await page.getByTestId('import-proceed').click();

  // Confirm: held while the back-fill of the existing patients' keys waits.
  await page.getByTestId('import-confirm').waitFor({ timeout: T });
  await page.getByTestId('import-backfill-preparing').waitFor({ timeout: T });
  assert.equal(await page.getByTestId('import-commit').isDisabled(), true, 'the commit waits for the back-fill');
  await shot(page, artifactsDir, `import-${lang}-confirm-held`);
  await page.evaluate((key) => localStorage.removeItem(key), HOLD_KEY);
  await page.getByTestId('import-backfill-preparing').waitFor({ state: 'detached', timeout: T });
  await page.getByTestId('import-commit').click();

  // Save the profile under the proposed name.
  await page.getByTestId('import-save-profile').waitFor({ timeout: T });
  assert.equal(await page.getByTestId('profile-name').inputValue(), 'export');
  await page.getByTestId('profile-save').click();
  await page.getByTestId('import-wizard').waitFor({ state: 'detached', timeout: T });
  await page.getByTestId('import-profile-card').waitFor({ timeout: T });
  return { duplicates, high };
}

async function reImport(page, lang, artifactsDir, csv) {
  await page.getByTestId('import-profile-reimport').click();
  await page.getByTestId('import-wizard').waitFor({ timeout: T });
  await page.getByTestId('import-file-input').setInputFiles({ name: 'export.csv', mimeType: 'text/csv', buffer: Buffer.from(csv) });
  await page.getByTestId('import-profile-banner').waitFor({ timeout: T });
  await page.getByTestId('import-use-profile').click();
  await page.getByTestId('import-diff').waitFor({ timeout: T });
  const count = async (k) => asciiNumber(await page.getByTestId(`diff-count-${k}`).locator('div').first().textContent());
  assert.deepEqual([await count('new'), await count('changed'), await count('deleted')], [20, 10, 5]);
  assert.equal(await page.getByTestId('diff-new').count(), 20);
  await page.getByTestId('diff-tab-changed').click();
  assert.equal(await page.getByTestId('diff-changed').count(), 10);
  await page.getByTestId('diff-tab-deleted').click();
  await page.getByTestId('diff-delete-all').check();
  await assertNoOverflow(page, `${lang} diff review`);
  await shot(page, artifactsDir, `import-${lang}-diff`);
  await page.getByTestId('diff-confirm').click();
  await page.getByTestId('import-wizard').waitFor({ state: 'detached', timeout: T });
}

async function runClinic({ browser, baseUrl, artifactsDir, outDir, lang, withReImport }) {
  const context = await browser.newContext({ locale: lang === 'ar' ? 'ar-SY' : 'en-US' });
  try {
    const fixture = await openImportFixture(context, baseUrl, outDir);
    await fixture.evaluate(([pw, rows]) => window.__import.seed(pw, rows), [E2E_CLINIC_PASSWORD, SEEDED]);
    await fixture.close();
    await context.addInitScript(holdHmacSignatures, HOLD_KEY);
    const storage = { ...READY_STORAGE, [HOLD_KEY]: '1', 'morvid-language': lang };
    const { page, problems } = await openApp(() => context.newPage(), baseUrl, { path: '/settings?tab=import', storage });
    await page.getByTestId('settings-import').waitFor({ timeout: T });

    const first = firstExport();
    const { duplicates, high } = await firstImport(page, lang, artifactsDir, toCsv(first));
    const inserted = 295 - duplicates;
    let clinic = await readClinic(context, baseUrl, outDir);
    const audit = (field) => clinic.audits.filter((a) => a.field === field);
    assert.deepEqual(audit('bulk_import').map((a) => [a.entityType, a.newValue]), [['patient', String(inserted)]]);
    assert.deepEqual(audit('merge_session').map((a) => [a.entityId, JSON.parse(a.newValue)]), [['merge_session', { merged: high, kept: 0, replaced: 0, skipped: duplicates - high }]]);
    assert.equal(clinic.patients.length, SEEDED.length + inserted);
    assert.ok(clinic.patients.every((p) => /^[0-9a-f]{16}$/.test(p.dedupKeyHash)), 'every patient carries its key');
    assert.deepEqual(clinic.profiles.map((p) => p.name), ['export']);

    // The imported patients are found by search (moving inside the app: no reload, no unlock).
    await page.locator('[data-tour="tour-patients"]').click();
    const someone = first[60][0];
    await page.getByTestId('patients-search').fill(someone);
    await page.getByTestId('patients-table').getByText(someone).first().waitFor({ timeout: T });

    if (!withReImport) return assertNoProblems(problems);

    // Re-import of the edited export through its profile.
    const edited = editedExport(first);
    await page.locator('[data-tour="tour-settings"]').click();
    await page.locator('[role="tab"][data-tab="import"]').click();
    await page.getByTestId('import-profile-card').waitFor({ timeout: T });
    await reImport(page, lang, artifactsDir, toCsv(edited.rows));
    clinic = await readClinic(context, baseUrl, outDir);
    const [incremental] = clinic.audits.filter((a) => a.field === 'incremental_import');
    assert.deepEqual(JSON.parse(incremental.newValue), { profileId: clinic.profiles[0].id, new: 20, changed: 10, deleted: 5 });
    assert.equal(clinic.patients.length, SEEDED.length + inserted + 20 - 5);
    const byName = new Map(clinic.patients.map((p) => [p.fullName, p]));
    for (const [name, , phone, , address] of edited.changed) assert.deepEqual([byName.get(name)?.phone, byName.get(name)?.address], [phone, address], `${name} updated`);
    for (const [name] of edited.deleted) assert.equal(byName.has(name), false, `${name} deleted`);
    for (const [name] of edited.added) assert.ok(byName.get(name)?.dedupKeyHash, `${name} added with its key`);
    assert.equal(clinic.profiles[0].lastImportRecordCount, edited.rows.length);

    // The same export again: nothing to do.
    await page.getByTestId('import-profile-reimport').click();
    await page.getByTestId('import-file-input').setInputFiles({ name: 'export.csv', mimeType: 'text/csv', buffer: Buffer.from(toCsv(edited.rows)) });
    await page.getByTestId('import-use-profile').click();
    await page.getByTestId('import-no-changes').waitFor({ timeout: T });
    await page.getByTestId('import-close').click();
    assertNoProblems(problems);
  } finally {
    await context.close();
  }
}

export default async ({ browser, baseUrl, artifactsDir }) => {
  const outDir = await buildImportFixture();
  // Every step in both languages; the re-import (the same screens again) in Arabic only, to keep the run short.
  await runClinic({ browser, baseUrl, artifactsDir, outDir, lang: 'ar', withReImport: true });
  await runClinic({ browser, baseUrl, artifactsDir, outDir, lang: 'en', withReImport: false });
};
