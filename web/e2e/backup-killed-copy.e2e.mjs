// A backup whose page dies while it copies the new file into a second destination leaves no
// temporary file behind for good. On a clinic created through the UI with morvid-node's test
// bridge and two destination folders, "Backup Now" writes the backup into the first and copies it
// into the second; the copy's rename is held (so the kill always lands after the bytes, before the
// name) and the renderer is crashed. The second folder then holds the copy under its temporary
// name. A temporary file an hour old is what a dead copy leaves (the shell's own "<name>.<8 hex>.tmp"
// too, planted beside it): the next backup removes both, and the folder holds whole backups only.
import { mkdirSync, mkdtempSync, readdirSync, rmSync, utimesSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { bridgeInitScript, startBridgeNode } from './bridge-node.mjs';
import { assert } from './frame-helpers.mjs';
import { waitFor } from './sync-fixture.mjs';
import { CLINIC_PASSWORD, createClinic } from './update-site.mjs';

// After the bridge's own init script: a rename onto a name in the second folder never returns.
function holdTheCopysRename(secondFolder) {
  const bridge = window.__MORVID__;
  const invoke = bridge.invoke.bind(bridge);
  window.__copyRenames = 0;
  bridge.invoke = async (cmd, args) => {
    if (cmd === 'plugin:fs|rename' && String(args?.oldPath ?? '').startsWith(secondFolder)) {
      window.__copyRenames += 1;
      return new Promise(() => undefined);
    }
    return invoke(cmd, args);
  };
}

function destinations(first, second) {
  const one = (id, path) => ({ id, path, label: id, type: 'local', retentionDays: 30, enabled: true, lastBackupAt: null, lastBackupError: null });
  return JSON.stringify([one('aaaa0001', first), one('bbbb0002', second)]);
}

async function openBackupSection(page) {
  await page.evaluate(() => {
    history.pushState({}, '', '/settings?tab=backup');
    dispatchEvent(new PopStateEvent('popstate'));
  });
  await page.getByTestId('backup-section').waitFor();
}

export default async ({ browser, baseUrl }) => {
  const home = mkdtempSync(join(tmpdir(), 'morvid-killed-copy-'));
  const first = join(home, 'Documents', 'Morvid', 'backups');
  // Inside the folder the shell allows without a pick (a picked folder joins the scope the same way).
  const second = join(first, 'stick');
  mkdirSync(first, { recursive: true });
  mkdirSync(second, { recursive: true });
  const node = await startBridgeNode({ env: { HOME: home } });
  const context = await browser.newContext({ locale: 'en-US' });
  const names = (folder) => readdirSync(folder).sort();
  try {
    const page = await context.newPage();
    await page.addInitScript({ content: bridgeInitScript(node) });
    await page.addInitScript(holdTheCopysRename, second);
    await page.addInitScript(
      ([key, list]) => {
        localStorage.setItem('morvid_onboarding_completed', 'true');
        localStorage.setItem('morvid-language', 'en');
        localStorage.setItem('morvid_auto_backup_last', String(Date.now()));
        if (!localStorage.getItem(key)) localStorage.setItem(key, list);
      },
      ['morvid_backup_destinations', destinations(first, second)],
    );
    await createClinic(page, baseUrl);
    await openBackupSection(page);
    await page.getByTestId('backup-now').click();
    try {
      await waitFor('the copy written and its rename held', async () => (await page.evaluate(() => window.__copyRenames)) > 0, Boolean, 60_000);
    } catch (err) {
      const stored = await page.evaluate((key) => localStorage.getItem(key), 'morvid_backup_destinations');
      throw new Error(`${err.message}; destinations: ${stored}; first: ${names(first).join(', ')}; second: ${names(second).join(', ')}`);
    }

    const crashed = new Promise((resolve) => page.once('crash', resolve));
    const cdp = await context.newCDPSession(page);
    cdp.send('Page.crash').catch(() => undefined);
    await Promise.race([crashed, new Promise((_, reject) => setTimeout(() => reject(new Error('the page did not crash')), 15_000))]);

    const left = names(second);
    assert.equal(left.length, 1, 'one file in the second folder: ' + left.join(', '));
    assert.match(left[0], /^morvid-backup-\d{4}-\d{2}-\d{2}-\d{6}\.morvid\.tmp$/, 'the copy under its temporary name');
    // What a copy cut off inside the shell leaves, beside it.
    const shellTemp = left[0].replace(/\.tmp$/, '') + '.0a1b2c3d.tmp';
    writeFileSync(join(second, shellTemp), 'partial');
    // An hour later (the clean-up leaves younger ones: they may be another run's).
    const hourAgo = new Date(Date.now() - 2 * 3_600_000);
    for (const name of names(second)) utimesSync(join(second, name), hourAgo, hourAgo);

    // The program again: the next backup clears what the dead copy left.
    const again = await context.newPage();
    await again.addInitScript({ content: bridgeInitScript(node) });
    await again.goto(baseUrl);
    await again.getByTestId('password-input').waitFor({ timeout: 30_000 });
    await again.getByTestId('password-input').fill(CLINIC_PASSWORD);
    await again.getByTestId('password-submit').click();
    await again.getByTestId('page-dashboard').waitFor({ timeout: 60_000 });
    await openBackupSection(again);
    await again.getByTestId('backup-now').click();
    await waitFor('a whole copy in the second folder', () => names(second).some((n) => n.endsWith('.morvid')), Boolean, 60_000);
    await waitFor('no temporary file left', () => names(second).every((n) => !n.endsWith('.tmp')) && names(first).every((n) => !n.endsWith('.tmp')), Boolean, 30_000);
  } finally {
    await context.close().catch(() => undefined);
    await node.stop();
    rmSync(home, { recursive: true, force: true });
  }
};
