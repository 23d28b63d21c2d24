// The privacy consent gate: nothing of the application shows until the required box is ticked
// and the notice accepted; the answers are stored and the gate does not come back.

import { join } from 'node:path';
import { assert, assertNoProblems, openApp } from './frame-helpers.mjs';

export default async function ({ newPage, baseUrl, artifactsDir }) {
  const { page, problems } = await openApp(newPage, baseUrl, {
    path: '/patients',
    storage: { morvid_privacy_consent: 'false', morvid_onboarding_completed: 'true' },
  });
  const gate = page.getByTestId('privacy-consent');
  await gate.waitFor();
  assert.equal(await page.getByRole('navigation').count(), 0, 'no navigation behind the consent screen');
  assert.equal(await page.getByTestId('page-patients').count(), 0);

  const accept = page.getByTestId('consent-accept');
  assert.equal(await accept.isDisabled(), true, 'accept is disabled until the required box is ticked');
  await page.getByText('يجب الموافقة على تخزين البيانات للمتابعة').waitFor();
  await page.screenshot({ path: join(artifactsDir, 'frame-consent-ar.png') });

  // The optional box alone does not unlock the button.
  await page.getByTestId('consent-error-reporting').check();
  assert.equal(await accept.isDisabled(), true);
  await page.getByTestId('consent-error-reporting').uncheck();

  await page.getByTestId('consent-data-storage').check();
  assert.equal(await accept.isDisabled(), false);
  assert.equal(await page.getByText('يجب الموافقة على تخزين البيانات للمتابعة').count(), 0, 'hint hidden once ticked');

  await accept.click();
  await page.getByTestId('page-patients').waitFor();
  await page.getByRole('navigation').waitFor();
  const stored = await page.evaluate(() => [
    localStorage.getItem('morvid_privacy_consent'),
    localStorage.getItem('morvid_error_reporting_consent'),
    sessionStorage.getItem('morvid:sessionStart'),
  ]);
  assert.equal(stored[0], 'true');
  assert.equal(stored[1], 'false', 'optional box unchecked is stored as "false"');
  assert.match(stored[2] ?? '', /^\d{13}$/, 'session start written at mount');

  // Accepted for good: a reload goes straight to the application.
  await page.reload();
  await page.getByTestId('page-patients').waitFor();
  assert.equal(await gate.count(), 0);

  // The language toggle of the consent screen switches it to English.
  const fresh = await openApp(newPage, baseUrl, { storage: {} });
  await fresh.page.getByTestId('privacy-consent').waitFor();
  await fresh.page.getByTestId('language-toggle').click();
  await fresh.page.getByText('Privacy & Data Protection').waitFor();
  assert.equal(await fresh.page.evaluate(() => document.documentElement.dir), 'ltr');
  await fresh.page.getByTestId('consent-data-storage').check();
  await fresh.page.getByTestId('consent-error-reporting').check();
  await fresh.page.getByRole('button', { name: 'I Accept' }).click();
  await fresh.page.getByRole('navigation').waitFor();
  assert.equal(await fresh.page.evaluate(() => localStorage.getItem('morvid_error_reporting_consent')), 'true');

  assertNoProblems(problems);
  assertNoProblems(fresh.problems);
}
