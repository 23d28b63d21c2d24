// Display preferences: the accessibility tab changes font size and contrast at once, and a reload
// paints in the stored values from the first frame (the pre-paint script, even with every module
// blocked); unknown values paint at the defaults; the numbering choice changes digits at once.

import { join } from 'node:path';
import { assert, assertNoProblems, openApp } from './frame-helpers.mjs';

// Records the root's font size and contrast at the first animation frame, before the first paint.
function recordFirstFrame() {
  requestAnimationFrame(() => {
    const root = document.documentElement;
    window.__firstFrame = {
      fontSize: getComputedStyle(root).fontSize,
      contrast: root.getAttribute('data-contrast'),
      primary: getComputedStyle(root).getPropertyValue('--primary').trim(),
      appMounted: !!document.querySelector('#root > *'),
    };
  });
}

async function rootState(page) {
  return page.evaluate(() => ({
    fontSize: getComputedStyle(document.documentElement).fontSize,
    contrast: document.documentElement.getAttribute('data-contrast'),
    primary: getComputedStyle(document.documentElement).getPropertyValue('--primary').trim(),
  }));
}

export default async function ({ newPage, baseUrl, artifactsDir }) {
  const { page, problems } = await openApp(newPage, baseUrl, { path: '/settings?tab=accessibility' });
  await page.getByTestId('accessibility-tab').waitFor();
  assert.deepEqual(await rootState(page), { fontSize: '16px', contrast: null, primary: '173 58% 39%' });

  // Changing the preferences applies at once, without a reload.
  await page.getByTestId('font-size-group').locator('[data-value="xl"]').click();
  await page.getByTestId('contrast-group').locator('[data-value="on"]').click();
  assert.deepEqual(await rootState(page), { fontSize: '24px', contrast: 'on', primary: '173 58% 30%' });
  assert.deepEqual(
    await page.evaluate(() => [localStorage.getItem('morvid:font-size'), localStorage.getItem('morvid:contrast')]),
    ['xl', 'on'],
  );

  await page.screenshot({ path: join(artifactsDir, 'frame-accessibility-ar-xl.png'), fullPage: true });

  // Keyboard: in right-to-left, the right arrow on the first card wraps to the last.
  const normal = page.getByTestId('font-size-group').locator('[data-value="normal"]');
  await normal.click();
  await normal.press('ArrowRight');
  assert.equal(await page.getByTestId('font-size-group').locator('[aria-checked="true"]').getAttribute('data-value'), 'xl');
  assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('data-value')), 'xl');

  // The first frame after a reload already has the stored values.
  await page.addInitScript(recordFirstFrame);
  await page.reload();
  await page.waitForFunction(() => window.__firstFrame);
  const first = await page.evaluate(() => window.__firstFrame);
  assert.deepEqual(first, { fontSize: '24px', contrast: 'on', primary: '173 58% 30%', appMounted: first.appMounted });

  // Without any module the pre-paint script alone applies them.
  const blocked = await openApp(newPage, baseUrl, {
    storage: { 'morvid:font-size': 'large', 'morvid:contrast': 'off' },
  });
  await blocked.page.route('**/assets/*.js', (route) => route.abort());
  await blocked.page.reload();
  await blocked.page.waitForLoadState('load');
  assert.equal(await blocked.page.evaluate(() => document.querySelector('#root')?.childElementCount), 0, 'modules blocked');
  const preOnly = await rootState(blocked.page);
  assert.equal(preOnly.fontSize, '20px');
  assert.equal(preOnly.contrast, 'off');

  // Unknown values count as the defaults, before and after the modules load.
  const odd = await openApp(newPage, baseUrl, { storage: { ...READY, 'morvid:font-size': 'XL', 'morvid:contrast': 'ON' } });
  await odd.page.getByTestId('page-dashboard').waitFor();
  assert.deepEqual(await rootState(odd.page), { fontSize: '16px', contrast: null, primary: '173 58% 39%' });
  assert.equal(await odd.page.evaluate(() => localStorage.getItem('morvid:font-size')), 'XL', 'not rewritten');

  // The system's wish for more contrast applies under "auto" and not under "off".
  const more = await openApp(newPage, baseUrl, { path: '/settings?tab=accessibility' });
  await more.page.emulateMedia({ contrast: 'more' });
  await more.page.getByTestId('accessibility-tab').waitFor();
  assert.equal((await rootState(more.page)).primary, '173 58% 30%');
  await more.page.getByTestId('contrast-group').locator('[data-value="off"]').click();
  assert.deepEqual(await rootState(more.page), { fontSize: '16px', contrast: 'off', primary: '173 58% 39%' });

  // Digits: the display tab switches them everywhere at once; a legacy value is migrated.
  const digits = await openApp(newPage, baseUrl, {
    path: '/settings?tab=display',
    storage: { ...READY, 'morvid-number-format': 'arabic' },
  });
  await digits.page.getByTestId('display-tab').waitFor();
  assert.equal(await digits.page.evaluate(() => localStorage.getItem('morvid-number-format')), 'arab');
  assert.equal(
    await digits.page.getByTestId('number-format-group').locator('[aria-checked="true"]').getAttribute('data-value'),
    'arab',
  );
  await digits.page.getByTestId('number-format-group').locator('[data-value="latn"]').press('Enter');
  assert.equal(await digits.page.evaluate(() => localStorage.getItem('morvid-number-format')), 'latn');

  for (const p of [problems, odd.problems, more.problems, digits.problems]) assertNoProblems(p);
}

const READY = {
  morvid_privacy_consent: 'true',
  morvid_onboarding_completed: 'true',
};
