// What a new user meets in the first minutes, in Chromium: the first-launch join button's whole
// text; the page file's own address ("/index.html") opening the dashboard after unlock, with the
// tour and its Arabic counter; a staff edit with the PIN left empty keeping the PIN (the lock screen
// opens with it after an hour's idle, on Playwright's clock), a delete that asks first; and the
// clinic password's back-off on the unlock screen with a held clock.

import { join } from 'node:path';
import { assert, assertNoProblems, E2E_CLINIC_PASSWORD, openApp } from './frame-helpers.mjs';

const CONSENTED = { morvid_privacy_consent: 'true', morvid_error_reporting_consent: 'false' };

async function joinButton({ newPage, baseUrl }) {
  const page = await newPage();
  await page.goto(baseUrl);
  await page.getByTestId('first-launch-none').waitFor();
  assert.equal((await page.getByTestId('fork-join').textContent()).trim(), 'انضمام');
}

async function indexPageTourAndStaff({ newPage, baseUrl, artifactsDir }) {
  const withClock = async (options) => {
    const page = await newPage(options);
    await page.clock.install();
    return page;
  };
  const { page, problems } = await openApp(withClock, baseUrl, { path: '/index.html', storage: CONSENTED });
  await page.getByTestId('page-dashboard').waitFor();
  assert.equal(new URL(page.url()).pathname, '/', 'the page file is addressed as the dashboard');

  const popover = page.locator('.driver-popover');
  await popover.waitFor();
  assert.equal(await popover.locator('.driver-popover-progress-text').textContent(), '1 من 6');
  await popover.locator('.driver-popover-next-btn').click();
  await popover.locator('.driver-popover-progress-text', { hasText: '2 من 6' }).waitFor();
  await page.screenshot({ path: join(artifactsDir, 'first-use-tour.png') });
  await page.keyboard.press('Escape');
  await popover.waitFor({ state: 'detached' });

  // Set-up mode: the first administrator is signed in on this device.
  await page.goto(baseUrl + '/settings?tab=staff');
  await page.getByTestId('staff-create').click();
  await page.getByTestId('staff-name').fill('مدير العيادة');
  await page.getByTestId('staff-role').selectOption('admin');
  await page.getByTestId('staff-pin').fill('4821');
  await page.getByTestId('staff-save').click();
  await page.getByTestId('staff-card').filter({ hasText: 'مدير العيادة' }).waitFor();

  // Edit with the PIN left empty: saved, no PIN error.
  await page.getByTestId('staff-edit').click();
  const pin = page.getByTestId('staff-pin');
  assert.equal(await pin.inputValue(), '');
  assert.equal(await pin.getAttribute('placeholder'), 'اتركه فارغًا للإبقاء على الرمز الحالي');
  await page.getByTestId('staff-name').fill('د. سلمى');
  await page.getByTestId('staff-save').click();
  await page.getByTestId('staff-dialog').waitFor({ state: 'detached' });
  await page.getByTestId('staff-card').filter({ hasText: 'د. سلمى' }).waitFor();

  // Delete asks first; cancelling keeps the member.
  await page.getByTestId('staff-delete').click();
  const confirm = page.getByTestId('staff-delete-confirm');
  await confirm.waitFor();
  assert.match(await confirm.textContent(), /د\. سلمى/);
  await confirm.getByRole('button', { name: 'إلغاء' }).click();
  await confirm.waitFor({ state: 'detached' });
  assert.equal(await page.getByTestId('staff-card').count(), 1);

  // An hour without activity locks the session; the kept PIN opens it.
  await page.clock.fastForward('01:00:00');
  await page.getByTestId('lock-pin').waitFor();
  await page.getByTestId('pin-input').fill('4821');
  await page.getByTestId('pin-submit').click();
  await page.getByTestId('lock-pin').waitFor({ state: 'detached' });
  await page.getByTestId('staff-tab').waitFor();
  assertNoProblems(problems);
}

async function unlockBackoff({ newPage, baseUrl }) {
  const { page, problems } = await openApp(newPage, baseUrl);
  page.on('crash', () => console.log('first-use: the page of the back-off test crashed'));
  await page.getByTestId('app-main').waitFor();
  const t0 = Date.parse('2026-03-01T09:00:00Z');
  await page.clock.setFixedTime(t0);
  // A reload by the page itself: the unlock form stays for this test to answer.
  const reloadToUnlock = async () => {
    await page.evaluate(() => location.reload());
    await page.getByTestId('unlock-form').waitFor();
  };
  const submit = async (password) => {
    await page.getByTestId('password-input').fill(password);
    await page.getByTestId('password-submit').click();
  };
  const errorLine = page.getByTestId('password-error');
  const failures = () =>
    page.evaluate(() => JSON.parse(localStorage.getItem('morvid_password_backoff') ?? '{"failures":0}').failures);
  await reloadToUnlock();
  for (let i = 1; i <= 6; i += 1) {
    await submit(`wrong password ${i}`);
    // Each refusal is counted before the form comes back with its line.
    await page.waitForFunction((n) => JSON.parse(localStorage.getItem('morvid_password_backoff') ?? '{"failures":0}').failures === n, i, {
      timeout: 30_000,
    });
    await errorLine.getByText('كلمة المرور غير صحيحة').waitFor({ timeout: 30_000 });
  }
  // The seventh waits (the clock does not move), also after a restart, even with the right password.
  await submit(E2E_CLINIC_PASSWORD);
  await errorLine.getByText('انتظر 30 ثانية').waitFor({ timeout: 30_000 });
  await reloadToUnlock();
  await page.clock.setFixedTime(t0 + 29_000);
  await submit(E2E_CLINIC_PASSWORD);
  await errorLine.getByText('انتظر 1 ثانية').waitFor({ timeout: 30_000 });
  await page.clock.setFixedTime(t0 + 30_000);
  await submit(E2E_CLINIC_PASSWORD);
  await page.getByTestId('app-main').waitFor({ timeout: 30_000 });
  assert.equal(await failures(), 0, 'the count starts over');
  assertNoProblems(problems);
}

export default async (env) => {
  await joinButton(env);
  await indexPageTourAndStaff(env);
  await unlockBackoff(env);
};
