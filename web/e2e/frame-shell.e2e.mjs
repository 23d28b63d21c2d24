// Inside a shell (a stand-in bridge object): the console is forwarded to the log plug-in, the tray
// events open the backup and devices tabs (with the PIN toast when the hub has a PIN), the desktop
// tab appears with launch at login switched on once, and pairing requests are listened for.
// In a plain browser none of this is registered.

import { assert, assertNoProblems, openApp } from './frame-helpers.mjs';

const calls = (page, cmd) => page.evaluate((c) => window.__fakeShell.calls.filter((x) => x.cmd === c), cmd);

export default async function ({ newPage, baseUrl }) {
  const shell = {
    responses: {
      get_pairing_pin: '482913',
      'plugin:autostart|is_enabled': false,
      'plugin:app|version': '0.3.31',
    },
  };
  const { page, problems } = await openApp(newPage, baseUrl, { shell });
  await page.getByTestId('page-dashboard').waitFor();
  await page.waitForFunction(() => window.__fakeShell.listenerCount('tray-pair-device') === 1);
  assert.equal(await page.evaluate(() => window.__fakeShell.listenerCount('tray-backup-now')), 1);
  assert.equal(await page.evaluate(() => window.__fakeShell.listenerCount('pairing-request')), 1);

  // Console forwarding: the probe's info line reaches the log plug-in at level info (3).
  await page.waitForFunction(() =>
    window.__fakeShell.calls.some((c) => c.cmd === 'plugin:log|log' && c.args.message.includes('ed25519-probe')),
  );
  const probe = (await calls(page, 'plugin:log|log')).find((c) => c.args.message.includes('ed25519-probe'));
  assert.equal(probe.args.level, 3);
  assert.match(probe.args.message, /^\[Morvid\] \{"context":"ed25519-probe","supported":true,"sigBytes":64,"pubkeyBytes":32/);

  // Tray "Backup Now".
  await page.evaluate(() => window.__fakeShell.emit('tray-backup-now', null));
  await page.waitForURL('**/settings?tab=backup');
  assert.equal(await page.locator('[role="tab"][aria-selected="true"]').getAttribute('data-tab'), 'backup');

  // Tray "Pair Device" with a running hub: devices tab and the toast.
  await page.evaluate(() => window.__fakeShell.emit('tray-pair-device', null));
  await page.waitForURL('**/settings?tab=devices');
  await page.getByText('رمز الإقران جاهز').waitFor();
  // The tray asked for the PIN; the devices tab's own hub state reads it as well.
  assert.ok((await calls(page, 'get_pairing_pin')).length >= 1);

  // Without a hub PIN: the tab changes, no new toast (once the first one has gone).
  await page.getByText('رمز الإقران جاهز').waitFor({ state: 'detached', timeout: 15_000 });
  await page.evaluate(() => {
    window.__fakeShell.responses.get_pairing_pin = null;
  });
  await page.locator('[role="tab"][data-tab="backup"]').click();
  await page.evaluate(() => window.__fakeShell.emit('tray-pair-device', null));
  await page.waitForURL('**/settings?tab=devices');
  await page.waitForTimeout(300);
  assert.equal(await page.getByText('رمز الإقران جاهز').count(), 0);

  // The desktop tab: fourteen tabs in bootstrap mode; launch at login switched on once.
  await page.goto(baseUrl + '/settings?tab=desktop');
  await page.getByTestId('desktop-tab').waitFor();
  assert.equal(await page.locator('[role="tab"]').count(), 14);
  const toggle = page.getByTestId('autostart-toggle');
  await page.waitForFunction(() => !document.querySelector('[data-testid="autostart-toggle"]').disabled);
  assert.equal(await toggle.textContent(), 'مفعّل');
  assert.equal((await calls(page, 'plugin:autostart|enable')).length, 1);
  assert.equal(await page.evaluate(() => localStorage.getItem('morvid_autostart_configured')), 'true');
  await page.getByTestId('app-version').getByText('الإصدار 0.3.31').waitFor();

  // Switched off by the user, it stays off when the tab is opened again.
  await toggle.click();
  await page.waitForFunction(() => document.querySelector('[data-testid="autostart-toggle"]').textContent === 'معطّل');
  assert.equal((await calls(page, 'plugin:autostart|disable')).length, 1);
  await page.locator('[role="tab"][data-tab="help"]').click();
  await page.locator('[role="tab"][data-tab="desktop"]').click();
  await page.waitForFunction(() => !document.querySelector('[data-testid="autostart-toggle"]').disabled);
  assert.equal((await calls(page, 'plugin:autostart|enable')).length, 1, 'not forced on again');

  assertNoProblems(problems);

  // A plain browser registers nothing and still runs the probe.
  const plain = await openApp(newPage, baseUrl);
  const lines = [];
  plain.page.on('console', (msg) => lines.push(msg.text()));
  await plain.page.reload();
  await plain.page.getByTestId('page-dashboard').waitFor();
  await plain.page.waitForFunction(() => true);
  for (let i = 0; i < 50 && !lines.some((l) => l.includes('ed25519-probe')); i += 1) await plain.page.waitForTimeout(100);
  assert.ok(lines.some((l) => l.includes('ed25519-probe')), 'probe runs in a plain browser');
  assert.equal(await plain.page.evaluate(() => typeof window.__MORVID__), 'undefined');
  assertNoProblems(plain.problems);
}
