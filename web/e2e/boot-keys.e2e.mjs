// A clinic's first start and every start after it, in Chromium with real native commands through
// morvid-node's test bridge: creation with a password, the recovery key screen, the consent and the
// dashboard; a wrong password refused before the database is opened and the right one accepted;
// a password reset with the recovery key. In a plain browser creation is refused and stores nothing.

import { join } from 'node:path';
import { bridgeInitScript, startBridgeNode } from './bridge-node.mjs';
import { assert } from './frame-helpers.mjs';

const PASSWORD = 'clinic-pass-2024';
const NEW_PASSWORD = 'new device secret';

async function submitPassword(page, password) {
  await page.getByTestId('password-input').fill(password);
  await page.getByTestId('password-submit').click();
}

function watchConsole(page) {
  const lines = [];
  page.on('console', (msg) => lines.push(msg.text()));
  return lines;
}

async function bootstrapRecord(page) {
  return page.evaluate(
    () =>
      new Promise((resolve) => {
        const open = indexedDB.open('morvid_bootstrap');
        open.onsuccess = () => {
          const db = open.result;
          if (!db.objectStoreNames.contains('config')) {
            db.close();
            resolve(null);
            return;
          }
          const get = db.transaction('config').objectStore('config').get('bootstrap');
          get.onsuccess = () => {
            db.close();
            resolve(get.result ?? null);
          };
        };
        open.onerror = () => resolve(null);
      }),
  );
}

async function desktopRun({ browser, baseUrl, artifactsDir }) {
  const node = await startBridgeNode();
  const context = await browser.newContext({ locale: 'ar-SY' });
  try {
    const page = await context.newPage();
    await page.addInitScript({ content: bridgeInitScript(node) });
    await page.addInitScript(() => localStorage.setItem('morvid_onboarding_completed', 'true'));
    const consoleLines = watchConsole(page);
    await page.goto(baseUrl);

    // First launch: the scan finds no hub inside the test node, then a new clinic.
    await page.getByTestId('fork-new').click({ timeout: 15_000 });
    await page.getByTestId('first-run-form').waitFor();
    await submitPassword(page, 'short');
    await page.getByText('يجب أن تتكون كلمة المرور من 8 أحرف على الأقل').waitFor();
    await submitPassword(page, PASSWORD);

    await page.getByTestId('recovery-key-screen').waitFor({ timeout: 30_000 });
    const shownKey = (await page.getByTestId('recovery-key').textContent()).trim();
    assert.match(shownKey, /^[A-Z0-9]{4}(-[A-Z0-9]{4}){7}$/, 'the key is shown in eight groups of four');
    assert.equal(await page.getByTestId('recovery-continue').isDisabled(), true, 'continue waits for the confirmation');
    await page.screenshot({ path: join(artifactsDir, 'boot-recovery-key.png') });
    await page.getByTestId('recovery-confirm').check();
    await page.getByTestId('recovery-continue').click();

    await page.getByTestId('privacy-consent').waitFor();
    await page.getByTestId('consent-data-storage').check();
    await page.getByTestId('consent-accept').click();
    await page.getByTestId('page-dashboard').waitFor();

    const record = await bootstrapRecord(page);
    assert.equal(record.isSetUp, true);
    assert.equal(record.kdVersion, 1);
    assert.match(record.salt, /^[0-9a-f]{32}$/);
    assert.match(record.keyHash, /^[0-9a-f]{64}$/);
    assert.match(record.clinicId, /^mv-[0-9A-HJKMNP-TV-Z]{4}(-[0-9A-HJKMNP-TV-Z]{4}){2}$/, 'clinic id from the native command');
    assert.ok(record.encryptedDbPassword && record.recoveryKeyHash && record.recoveryKeySalt, 'recovery key material stored');

    // A reload asks for the password; a wrong one is refused before the database opens.
    await page.reload();
    await page.getByTestId('unlock-form').waitFor();
    const before = consoleLines.length;
    await submitPassword(page, 'not-the-password');
    await page.getByTestId('password-error').getByText('كلمة المرور غير صحيحة').waitFor({ timeout: 30_000 });
    const opened = consoleLines.slice(before).filter((l) => l.includes('Creating database'));
    assert.deepEqual(opened, [], 'the wrong password never reached the database');
    await submitPassword(page, PASSWORD);
    await page.getByTestId('page-dashboard').waitFor({ timeout: 30_000 });

    // The recovery key (typed in lower case with spaces) resets the password.
    await page.reload();
    await page.getByTestId('use-recovery-key').click();
    await page.getByTestId('recovery-key-input').fill(shownKey.toLowerCase().replaceAll('-', ' '));
    await page.getByTestId('recovery-key-submit').click();
    await page.getByTestId('new-password').fill(NEW_PASSWORD, { timeout: 30_000 });
    await page.getByTestId('confirm-password').fill(NEW_PASSWORD);
    await page.getByTestId('reset-submit').click();
    await page.getByTestId('page-dashboard').waitFor({ timeout: 30_000 });

    // From now on the new password opens this device; the prompt asks for the device's password.
    await page.reload();
    await page.getByText('أدخل كلمة مرور هذا الجهاز').first().waitFor();
    await submitPassword(page, NEW_PASSWORD);
    await page.getByTestId('page-dashboard').waitFor({ timeout: 30_000 });
  } finally {
    await context.close();
    await node.stop();
  }
}

async function plainBrowserRun({ newPage, baseUrl }) {
  const page = await newPage();
  await page.goto(baseUrl);
  await page.getByTestId('first-launch-none').waitFor();
  await page.getByTestId('fork-new').click();
  await submitPassword(page, PASSWORD);
  await page.getByTestId('boot-error-text').getByText('يتطلب إنشاء عيادة جديدة تطبيق Morvid لسطح المكتب.').waitFor({ timeout: 30_000 });
  assert.equal(await bootstrapRecord(page), null, 'nothing stored outside the desktop shell');
  const names = await page.evaluate(async () => (await indexedDB.databases()).map((d) => d.name));
  assert.ok(!names.some((n) => n.includes('morvid_clinic')), `no clinic database: ${names.join(', ')}`);
}

export default async (env) => {
  await desktopRun(env);
  await plainBrowserRun(env);
};
