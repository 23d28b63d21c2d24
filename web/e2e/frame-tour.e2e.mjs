// The guided tour: it opens over the dashboard 500 ms after a first visit, steps through the
// header's anchors, and ending it at any step marks it completed; the help tab restarts it.

import { join } from 'node:path';
import { assert, assertNoProblems, openApp } from './frame-helpers.mjs';

export default async function ({ newPage, baseUrl, artifactsDir }) {
  const { page, problems } = await openApp(newPage, baseUrl, {
    storage: { morvid_privacy_consent: 'true', morvid_error_reporting_consent: 'false' },
  });
  await page.getByTestId('page-dashboard').waitFor();
  const popover = page.locator('.driver-popover');
  await popover.waitFor();
  assert.equal(await popover.locator('.driver-popover-title').textContent(), 'لوحة التحكم');
  assert.equal(await popover.locator('.driver-popover-progress-text').textContent(), '1 من 6');
  assert.equal(await popover.locator('.driver-popover-prev-btn').isDisabled(), true);
  assert.equal(await page.locator('[data-tour="tour-dashboard"].driver-active-element').count(), 1);
  await page.screenshot({ path: join(artifactsDir, 'frame-tour-ar.png') });

  await popover.locator('.driver-popover-next-btn').click();
  await page.locator('[data-tour="tour-patients"].driver-active-element').waitFor();
  await popover.locator('.driver-popover-title', { hasText: 'المرضى' }).waitFor();
  assert.equal(await page.evaluate(() => localStorage.getItem('morvid_onboarding_completed')), null);

  // Closing on step 2 marks the tour completed; the dashboard does not show it again.
  await page.keyboard.press('Escape');
  await popover.waitFor({ state: 'detached' });
  await page.waitForFunction(() => localStorage.getItem('morvid_onboarding_completed') === 'true');
  await page.reload();
  await page.getByTestId('page-dashboard').waitFor();
  await page.waitForTimeout(900);
  assert.equal(await popover.count(), 0);

  // Restart from the help tab runs it at once, through to "Done".
  await page.goto(baseUrl + '/settings?tab=help');
  await page.getByTestId('restart-tour').click();
  await popover.waitFor();
  const titles = ['المرضى', 'البحث السريع', 'المواعيد', 'الإعدادات', 'أنت جاهز!'];
  for (const title of titles) {
    await popover.locator('.driver-popover-next-btn').click();
    await popover.locator('.driver-popover-title', { hasText: title }).waitFor();
  }
  assert.equal(await popover.locator('.driver-popover-next-btn').textContent(), 'تم');
  await popover.locator('.driver-popover-next-btn').click();
  await popover.waitFor({ state: 'detached' });
  await page.waitForFunction(() => localStorage.getItem('morvid_onboarding_completed') === 'true');

  assertNoProblems(problems);
}
