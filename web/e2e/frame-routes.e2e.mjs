// Every route loads inside the layout under the desktop's CSP (no inline script but the pre-paint
// one), an unknown path shows the layout with an empty main area, and the settings page keeps its
// tab in the address without adding history entries.

import { assert, assertNoProblems, openApp } from './frame-helpers.mjs';

const ROUTES = [
  ['/', 'page-dashboard'],
  ['/patients', 'page-patients'],
  ['/patients/p-123', 'page-patient-detail'],
  ['/appointments', 'page-appointments'],
  ['/settings', 'page-settings'],
  ['/conflicts', 'page-conflicts'],
];

export default async function ({ newPage, baseUrl }) {
  const { page, problems } = await openApp(newPage, baseUrl);
  const csp = [];
  page.on('console', (msg) => {
    if (/Content Security Policy/i.test(msg.text())) csp.push(msg.text());
  });

  for (const [path, testId] of ROUTES) {
    await page.goto(baseUrl + path);
    await page.getByTestId(testId).waitFor({ state: 'attached', timeout: 10_000 });
    await page.getByRole('navigation', { name: 'التنقل الرئيسي' }).waitFor();
    if (testId === 'page-patient-detail') {
      assert.equal(await page.getByTestId(testId).getAttribute('data-patient-id'), 'p-123');
    }
  }

  // The dashboard link is active on "/" only.
  await page.goto(baseUrl + '/patients');
  await page.getByTestId('page-patients').waitFor();
  const active = await page.locator('nav a[aria-current="page"]').allTextContents();
  assert.deepEqual(active, ['المرضى']);

  // Navigating by the header's links.
  await page.locator('[data-tour="tour-appointments"]').click();
  await page.getByTestId('page-appointments').waitFor();
  assert.equal(new URL(page.url()).pathname, '/appointments');

  // No catch-all page: header and banners, nothing in the main area.
  await page.goto(baseUrl + '/no-such-page');
  await page.getByRole('navigation').waitFor();
  assert.equal(await page.getByTestId('app-main').innerHTML(), '');

  // Settings: the tab is the query parameter; unknown or shell-only tabs select scheduling.
  await page.goto(baseUrl + '/settings?tab=desktop');
  await page.getByTestId('page-settings').waitFor();
  assert.equal(await page.locator('[role="tab"][aria-selected="true"]').getAttribute('data-tab'), 'scheduling');
  assert.equal(await page.locator('[role="tab"]').count(), 13, 'bootstrap mode outside the shell: 13 tabs');
  await page.getByTestId('bootstrap-banner').waitFor();

  await page.goto(baseUrl + '/patients');
  await page.getByTestId('page-patients').waitFor();
  await page.goto(baseUrl + '/settings?keep=1');
  await page.getByTestId('page-settings').waitFor();
  await page.locator('[role="tab"][data-tab="display"]').click();
  await page.getByTestId('display-tab').waitFor();
  assert.equal(new URL(page.url()).search, '?keep=1&tab=display');
  await page.locator('[role="tab"][data-tab="scheduling"]').click();
  await page.waitForFunction(() => location.search === '?keep=1');
  await page.goBack();
  await page.getByTestId('page-patients').waitFor();

  // A reload on a settings tab serves the page again and restores the tab.
  await page.goto(baseUrl + '/settings?tab=privacy');
  await page.getByTestId('privacy-tab').waitFor();
  await page.reload();
  await page.getByTestId('privacy-tab').waitFor();

  assert.deepEqual(csp, [], 'no CSP violations');
  assertNoProblems(problems);
}
