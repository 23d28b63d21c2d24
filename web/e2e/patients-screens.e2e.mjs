// The patient screens in Chromium, in Arabic and then English, on a clinic of 120 patients and two
// deleted ones: paging of the list, creating a patient and its first visit, finding it from the
// list and from the palette (with and without hamza and short vowels), the palette's keyboard and
// list-box ids, the file page with a visit added, edited, deleted and restored, deleting the
// patient and undoing it, the recently deleted view (29 days shown, 31 not) with a recovery, and
// both prints as PDF (text present, Arabic shaped, amounts in Syrian pounds on the card).
import { spawnSync } from 'node:child_process';
import { mkdtempSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { assert, assertNoProblems, E2E_CLINIC_PASSWORD, openApp, READY_STORAGE } from './frame-helpers.mjs';
import { buildSearchFixture, openSearchFixture } from './patients-fixture/fixture.mjs';

const T = 20_000;

async function rowsShown(page) {
  return page.evaluate(() => {
    const table = document.querySelector('[data-testid="patients-table"]');
    return table ? table.querySelectorAll('[data-testid="patient-row"]').length : 0;
  });
}

async function pdfText(page, dir, name) {
  await page.emulateMedia({ media: 'print' });
  const file = join(dir, `${name}.pdf`);
  writeFileSync(file, await page.pdf({ format: 'A4', printBackground: false }));
  await page.emulateMedia({ media: 'screen' });
  const run = spawnSync('pdftotext', ['-layout', file, '-'], { encoding: 'utf8' });
  assert.equal(run.status, 0, `pdftotext: ${run.stderr}`);
  return run.stdout;
}

async function createPatient(page, { fullName, fatherName, year, phone }) {
  await page.getByTestId('create-patient-dialog').waitFor({ timeout: T });
  await page.getByTestId('patient-fullName').fill(fullName);
  await page.getByTestId('patient-fatherName').fill(fatherName);
  await page.getByTestId('patient-yearOfBirth').fill(year);
  await page.getByTestId('patient-phone').fill(phone);
  await page.getByTestId('patient-submit').click();
  await page.getByTestId('create-patient-dialog').waitFor({ state: 'detached', timeout: T });
}

export default async ({ browser, baseUrl, artifactsDir }) => {
  const outDir = await buildSearchFixture();
  const context = await browser.newContext({ locale: 'ar-SY' });
  const pdfDir = mkdtempSync(join(tmpdir(), 'morvid-patient-prints-'));
  try {
    const fixture = await openSearchFixture(context, baseUrl, outDir);
    await fixture.evaluate(([pw, n]) => window.__search.seedClinic(pw, n), [E2E_CLINIC_PASSWORD, 120]);
    await fixture.close();
    const { page, problems } = await openApp(() => context.newPage(), baseUrl, { path: '/patients', storage: READY_STORAGE });
    const countPrints = () => {
      window.__prints = 0;
      window.print = () => {
        window.__prints += 1;
      };
    };
    await page.addInitScript(countPrints);
    await page.evaluate(countPrints);

    // Paging: 50, then 100 and 120 as the list scrolls; the badge counts every live patient.
    await page.getByTestId('patients-table').waitFor({ timeout: T });
    await page.waitForFunction(() => /^(120|١٢٠)$/.test(document.querySelector('[data-testid="patients-total"]')?.textContent ?? ''), null, { timeout: T });
    const firstName = await page.getByTestId('patient-row').first().getByTestId('patient-name').textContent();
    assert.equal(firstName, 'مريض 120', 'newest patient first');
    // Each poll scrolls to the end again: a loaded page lengthens the list under the scroll position.
    for (const expected of [100, 120]) {
      await page.waitForFunction(
        (n) => {
          const table = document.querySelector('[data-testid="patients-table"]');
          table.scrollTop = table.scrollHeight;
          return table.querySelector('tbody')?.textContent?.includes(`مريض ${String(121 - n).padStart(3, '0')}`);
        },
        expected,
        { timeout: T, polling: 250 },
      );
    }
    assert.ok((await rowsShown(page)) > 0);

    // Create a patient from the list, with Arabic-Indic digits; the visit dialog follows and is closed.
    await page.getByTestId('patients-create').click();
    await createPatient(page, { fullName: 'أحمد الخطيب', fatherName: 'محمود', year: '١٩٨٥', phone: '٠٩٤٤١٢٣٤٥٦' });
    await page.getByTestId('visit-dialog').waitFor({ timeout: T });
    await page.keyboard.press('Escape');
    await page.getByTestId('visit-dialog').waitFor({ state: 'detached', timeout: T });

    // Search from the list: bare alef and with short vowels; the count line and the "q" parameter.
    for (const typed of ['احمد', 'أَحْمَد الخ']) {
      await page.getByTestId('patients-search').fill(typed);
      await page.waitForFunction(() => new URL(location.href).searchParams.get('q') !== null, null, { timeout: T });
      await page.getByTestId('patients-table').getByText('أحمد الخطيب').waitFor({ timeout: T });
    }
    await page.getByTestId('patients-search').fill('');
    await page.waitForFunction(() => new URL(location.href).searchParams.get('q') === null, null, { timeout: T });

    // The palette: Ctrl+K opens it with focus in its input, arrows wrap, Escape closes and focus returns.
    await page.getByTestId('patients-search').focus();
    await page.keyboard.press('Control+k');
    await page.getByTestId('command-palette').waitFor({ timeout: T });
    assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('data-testid')), 'command-palette-input');
    await page.keyboard.type('إحمد');
    await page.locator('#command-palette-listbox [role="option"]').first().waitFor({ timeout: T });
    const ids = await page.evaluate(() => ({
      listbox: document.getElementById('command-palette-listbox')?.getAttribute('role'),
      options: [...document.querySelectorAll('#command-palette-listbox [role="option"]')].map((o) => o.id),
      groups: [...document.querySelectorAll('#command-palette-listbox [role="group"]')].map((g) => g.getAttribute('aria-labelledby')),
      active: document.querySelector('[data-testid="command-palette-input"]')?.getAttribute('aria-activedescendant'),
    }));
    assert.equal(ids.listbox, 'listbox');
    assert.ok(ids.options.at(-1) === 'opt-__create_patient__'.replace(/[^A-Za-z0-9-]/g, '-'), `options ${ids.options}`);
    assert.ok(ids.options[0].startsWith('opt-patient-'), `first option ${ids.options[0]}`);
    assert.deepEqual(ids.groups, ['cp-group-search-group-patients', 'cp-group-search-group-actions']);
    assert.equal(ids.active, ids.options[0]);
    await page.keyboard.press('ArrowUp');
    assert.equal(await page.getByTestId('command-palette-input').getAttribute('aria-activedescendant'), ids.options.at(-1), 'ArrowUp wraps to the last');
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('Escape');
    await page.getByTestId('command-palette').waitFor({ state: 'detached', timeout: T });
    assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('data-testid')), 'patients-search', 'focus returns');
    await page.keyboard.press('Control+k');
    await page.getByTestId('command-palette-input').fill('احمد');
    await page.locator('#command-palette-listbox [role="option"]').first().waitFor({ timeout: T });
    await page.keyboard.press('Home');
    await page.keyboard.press('Enter');
    await page.waitForURL(/\/patients\/[0-9a-f-]{36}$/, { timeout: T });

    // The file: record a visit with a payment typed with a separator, then edit it.
    await page.getByTestId('patient-cover').waitFor({ timeout: T });
    await page.getByTestId('timeline-create-visit').click();
    await page.getByTestId('visit-doctorNotes').fill('حرارة خفيفة');
    await page.getByTestId('visit-payment').fill('١,٥٠٠');
    await page.getByTestId('visit-more').click();
    await page.getByTestId('visit-diagnosis').fill('التهاب البلعوم');
    await page.getByTestId('add-medication').click();
    await page.getByTestId('medication-name').fill('باراسيتامول');
    await page.getByTestId('medication-dosage').fill('500 ملغ');
    await page.getByTestId('medication-duration').fill('3 أيام');
    await page.getByTestId('visit-submit').click();
    const card = page.getByTestId('visit-card').first();
    await card.getByText('التهاب البلعوم').waitFor({ timeout: T });
    const cardText = await card.textContent();
    assert.ok(/ل\.س|SYP/.test(cardText) && /1,500|١٬٥٠٠/.test(cardText), `amount in Syrian pounds: ${cardText}`);
    await card.getByTestId('visit-edit').click();
    await page.getByTestId('visit-payment').fill('2000');
    await page.getByTestId('visit-submit').click();
    await page.getByTestId('visit-dialog').waitFor({ state: 'detached', timeout: T });
    await card.getByText('التهاب البلعوم').waitFor({ timeout: T });

    // Prints: the prescription and the summary as PDF.
    await card.getByTestId('visit-print').click();
    await page.waitForFunction(() => window.__prints >= 1, null, { timeout: T });
    const prescription = await pdfText(page, pdfDir, 'prescription');
    for (const text of ['Morvid', 'إدارة العيادة دون اتصال', 'أحمد الخطيب', 'التهاب البلعوم', 'باراسيتامول', 'توقيع الطبيب']) {
      assert.ok(prescription.includes(text), `prescription lacks "${text}":\n${prescription}`);
    }
    await page.getByTestId('print-summary').click();
    await page.waitForFunction(() => window.__prints >= 2, null, { timeout: T });
    const summary = await pdfText(page, pdfDir, 'summary');
    // (pdftotext writes the lam-alef ligature back as two letters in another order: texts here avoid it.)
    for (const text of ['ملخص ملف المريض', 'البيانات الشخصية', 'أحمد الخطيب', 'محمود', '1985', 'التهاب البلعوم', '0944123456']) {
      assert.ok(summary.includes(text), `summary lacks "${text}":\n${summary}`);
    }

    // Delete the visit and undo; delete the patient and undo within the 10 s.
    await card.getByTestId('visit-delete').click();
    await page.getByTestId('visit-delete-confirm').getByTestId('confirm-accept').click();
    await page.getByTestId('visit-card').waitFor({ state: 'detached', timeout: T });
    // Each undo is the one of its own notice: the visit's may still be leaving when the patient's comes.
    await page.getByRole('listitem').filter({ hasText: 'حُذفت الزيارة' }).getByRole('button', { name: 'تراجع' }).click();
    await page.getByTestId('visit-card').first().waitFor({ timeout: T });
    await page.getByTestId('patient-delete').click();
    await page.getByTestId('patient-delete-confirm').getByTestId('confirm-accept').click();
    await page.getByTestId('patient-not-found').waitFor({ timeout: T });
    await page.getByRole('listitem').filter({ hasText: 'حُذف المريض' }).getByRole('button', { name: 'تراجع' }).click();
    await page.getByTestId('patient-cover').waitFor({ timeout: T });

    // Recently deleted: 29 days shown, 31 not; recovering brings the patient back into search.
    await page.goto(`${baseUrl}/patients?view=deleted`);
    await page.getByTestId('deleted-list').waitFor({ timeout: T });
    const deletedNames = await page.getByTestId('deleted-row').getByTestId('patient-name').allTextContents();
    assert.deepEqual(deletedNames, ['محذوف قريب']);
    await page.getByTestId('deleted-recover').click();
    await page.getByTestId('deleted-empty').waitFor({ timeout: T });
    await page.getByTestId('tab-active').click();
    await page.getByTestId('patients-search').fill('محذوف');
    await page.getByTestId('patients-table').getByText('محذوف قريب').waitFor({ timeout: T });

    // English: the palette finds the patient and offers to create one from the text.
    await page.getByTestId('language-toggle').click();
    await page.getByRole('heading', { name: 'Patients' }).waitFor({ timeout: T });
    await page.keyboard.press('Control+k');
    await page.getByTestId('command-palette-input').fill('أحمد');
    await page.getByText('Add a new patient named "أحمد"').waitFor({ timeout: T });
    await page.getByText('Patients', { exact: true }).last().waitFor({ timeout: T });
    await page.keyboard.press('End');
    await page.keyboard.press('Enter');
    await page.getByTestId('create-patient-dialog').waitFor({ timeout: T });
    assert.equal(await page.getByTestId('patient-fullName').inputValue(), 'أحمد');
    await page.getByTestId('patient-fatherName').fill('Sami');
    await page.getByTestId('arabic-hint-fatherName').waitFor({ timeout: T });
    await page.getByTestId('patient-phone').fill('0944 12a4');
    await page.getByTestId('patient-yearOfBirth').fill('1990');
    await page.getByTestId('patient-submit').click();
    await page.getByText('Phone must contain digits only').waitFor({ timeout: T });
    // Spaces between the digits are read the way the import reads them.
    await page.getByTestId('patient-phone').fill('0944 000 111');
    await page.getByTestId('patient-submit').click();
    await page.getByTestId('visit-dialog').waitFor({ timeout: T });

    assertNoProblems(problems);
  } catch (err) {
    for (const p of context.pages()) await p.screenshot({ path: join(artifactsDir, 'patients-screens-failure.png') }).catch(() => undefined);
    throw err;
  } finally {
    await context.close();
  }
};
