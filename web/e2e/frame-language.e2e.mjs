// Arabic right-to-left by default; the toggle switches the document's dir and lang and every
// visible text, and the choice survives a reload. Screenshots of both layouts are kept.

import { join } from 'node:path';
import { ARABIC_LETTER, assert, assertNoProblems, openApp } from './frame-helpers.mjs';

// Latin words the Arabic layout may show: the product name and the shortcut hint.
const LATIN_IN_ARABIC = /\b(Morvid|Ctrl|K|English)\b/g;

async function visibleText(page) {
  return page.evaluate(() => document.body.innerText);
}

export default async function ({ newPage, baseUrl, artifactsDir }) {
  const { page, problems } = await openApp(newPage, baseUrl, { path: '/settings?tab=display' });
  await page.getByTestId('display-tab').waitFor();
  const root = () => page.evaluate(() => [document.documentElement.dir, document.documentElement.lang]);
  assert.deepEqual(await root(), ['rtl', 'ar']);
  const arabic = await visibleText(page);
  assert.match(arabic, /الإعدادات/);
  assert.equal(arabic.replace(LATIN_IN_ARABIC, '').match(/[A-Za-z]{2,}/g), null, `Latin text in the Arabic layout: ${arabic}`);
  await page.screenshot({ path: join(artifactsDir, 'frame-settings-ar.png'), fullPage: true });

  await page.getByTestId('language-toggle').click();
  await page.waitForFunction(() => document.documentElement.dir === 'ltr');
  assert.deepEqual(await root(), ['ltr', 'en']);
  const english = await visibleText(page);
  assert.match(english, /Settings/);
  assert.match(english, /Number Format/);
  // Only the Arabic-Indic preview digits and the toggle's name "العربية" stay Arabic.
  const leftover = english.replace(/العربية/g, '').replace(/[\u0660-\u0669٬٫]/g, '');
  assert.equal(ARABIC_LETTER.test(leftover), false, `Arabic text in the English layout: ${english}`);
  assert.equal(await page.evaluate(() => localStorage.getItem('morvid-language')), 'en');
  await page.screenshot({ path: join(artifactsDir, 'frame-settings-en.png'), fullPage: true });

  // The dashboard in English, then back to Arabic.
  await page.locator('[data-tour="tour-dashboard"]').click();
  await page.getByTestId('page-dashboard').waitFor();
  assert.equal(ARABIC_LETTER.test((await visibleText(page)).replace(/العربية/g, '')), false);

  await page.reload();
  await page.getByTestId('page-dashboard').waitFor();
  assert.deepEqual(await root(), ['ltr', 'en'], 'the language survives a reload');

  await page.getByTestId('language-toggle').click();
  await page.waitForFunction(() => document.documentElement.dir === 'rtl');
  assert.deepEqual(await root(), ['rtl', 'ar']);
  await page.getByText('لوحة التحكم').first().waitFor();
  await page.screenshot({ path: join(artifactsDir, 'frame-dashboard-ar.png') });

  // A stored language other than the two counts as Arabic.
  await page.evaluate(() => localStorage.setItem('morvid-language', 'fr'));
  await page.reload();
  await page.getByTestId('page-dashboard').waitFor();
  assert.deepEqual(await root(), ['rtl', 'ar']);

  assertNoProblems(problems);
}
