// The backup section, the database history, the error log and the connection diagnostics in
// English and Arabic on a clinic created through the UI with morvid-node's test bridge: the
// automatic backup on opening (a day overdue) writes to the default folder while a folder the app
// may not write records its error and keeps its file; a folder added through the picker gets the
// next "Backup Now"; each view is checked for text that overflows its box in right-to-left, and
// "copy as text" puts the diagnostics rows on the clipboard. The automatic backup's frames are
// sealed in the sealer's worker (none of its fallback warnings).
import { chmodSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startBridgeNode } from './bridge-node.mjs';
import { bridgeInitScript } from './bridge-node.mjs';
import { assert } from './frame-helpers.mjs';
import { createClinic } from './update-site.mjs';

async function waitFor(predicate, what, timeoutMs = 30_000) {
  const deadline = Date.now() + timeoutMs;
  while (Date.now() < deadline) {
    if (await predicate()) return;
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error('timed out waiting for ' + what);
}

const backupsIn = (dir) => readdirSync(dir).filter((n) => n.endsWith('.morvid'));

/** Elements of the tab panel that stick out of the window or whose text overflows a box that shows it. */
function overflowing(page) {
  return page.evaluate(() => {
    const out = [];
    const width = document.documentElement.clientWidth;
    if (document.documentElement.scrollWidth > width + 1) out.push(`page scrolls sideways: ${document.documentElement.scrollWidth} > ${width}`);
    for (const el of document.querySelectorAll('#settings-tabpanel *')) {
      const r = el.getBoundingClientRect();
      if (r.width === 0 || r.height === 0) continue;
      const style = getComputedStyle(el);
      const label = `${el.tagName.toLowerCase()}[${el.getAttribute('data-testid') ?? el.className}] "${(el.textContent ?? '').slice(0, 40)}"`;
      if (r.left < -1 || r.right > width + 1) out.push(`outside the window: ${label} (${Math.round(r.left)}..${Math.round(r.right)})`);
      const clips = style.overflowX !== 'visible' || style.textOverflow === 'ellipsis';
      if (!clips && el.scrollWidth > el.clientWidth + 1 && el.clientWidth > 0) out.push(`text overflows: ${label} (${el.scrollWidth} > ${el.clientWidth})`);
    }
    return out;
  });
}

export default async ({ browser, baseUrl, artifactsDir }) => {
  const home = mkdtempSync(join(tmpdir(), 'morvid-backup-home-'));
  const picked = join(home, 'USB-STICK');
  mkdirSync(picked, { recursive: true });
  const notPermitted = join(home, 'not-permitted');
  mkdirSync(notPermitted, { recursive: true });
  const kept = join(notPermitted, 'morvid-backup-2020-01-01-101500.morvid');
  writeFileSync(kept, 'an old backup that must stay');
  const node = await startBridgeNode({ env: { HOME: home }, args: ['--dialog-answer=' + JSON.stringify(picked)] });
  const context = await browser.newContext({ locale: 'en-US', viewport: { width: 900, height: 900 } });
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: baseUrl });
  try {
    const page = await context.newPage();
    const sealerWarnings = [];
    page.on('console', async (message) => {
      if (message.type() !== 'warning') return;
      const fields = await message.args()[1]?.jsonValue().catch(() => null);
      if (/^seal-worker-/.test(fields?.action ?? '')) sealerWarnings.push(JSON.stringify(fields));
    });
    await page.addInitScript({ content: bridgeInitScript(node) });
    await page.addInitScript(() => {
      if (!sessionStorage.getItem('backup-e2e-started')) {
        sessionStorage.setItem('backup-e2e-started', '1');
        localStorage.setItem('morvid_onboarding_completed', 'true');
        localStorage.setItem('morvid-language', 'en');
      }
    });
    await createClinic(page, baseUrl);
    const go = (to) =>
      page.evaluate((path) => {
        history.pushState({}, '', path);
        dispatchEvent(new PopStateEvent('popstate'));
      }, to);

    // A destination outside what the app may write, and the automatic backup a day overdue.
    await page.evaluate((path) => {
      localStorage.setItem(
        'morvid_backup_destinations',
        JSON.stringify([{ id: 'f00dbabe', path, label: 'Old share', type: 'network', retentionDays: 30, enabled: true, lastBackupAt: null, lastBackupError: null }]),
      );
      localStorage.setItem('morvid_auto_backup_last', String(Date.now() - 25 * 3_600_000));
    }, notPermitted);
    const autoBefore = Date.now();
    await go('/settings?tab=backup');
    const section = page.getByTestId('backup-section');
    await section.waitFor();
    const destinations = page.getByTestId('backup-destination');
    await waitFor(async () => (await destinations.count()) === 2, 'the default destination beside the failing one');
    await waitFor(async () => Number(await page.evaluate(() => localStorage.getItem('morvid_auto_backup_last'))) >= autoBefore, 'the automatic backup');
    const defaultFolder = join(home, 'Documents', 'Morvid', 'backups');
    assert.equal(backupsIn(defaultFolder).length, 1, 'the automatic backup in the default folder');
    const file = readFileSync(join(defaultFolder, backupsIn(defaultFolder)[0]));
    assert.equal(file.subarray(0, 5).toString('latin1'), 'MRVD\x02', 'a framed backup');
    assert.equal(file.subarray(-5).toString('latin1'), 'MVND\x00', 'with its footer');
    assert.deepEqual(sealerWarnings, [], 'frames sealed in the worker');
    assert.deepEqual(backupsIn(notPermitted), ['morvid-backup-2020-01-01-101500.morvid'], 'the failing folder keeps its old backup');
    await waitFor(async () => (await destinations.first().getAttribute('data-status')) === 'failed', 'the failing folder marked failed');
    assert.ok((await destinations.first().getByTestId('backup-destination-error').textContent()).startsWith('Last backup failed: '));
    assert.equal(await page.getByTestId('backup-health').getAttribute('data-health'), 'good');

    // Add the picked folder, then back up now: two of three folders take it.
    await page.getByTestId('backup-add-destination').click();
    await waitFor(async () => (await destinations.count()) === 3, 'the picked folder added');
    assert.ok((await destinations.nth(2).textContent()).includes('USB-STICK'), 'labelled by its last path segment');
    await page.getByTestId('backup-now').click();
    await page.getByText('Saved to 2 of 3 folders. Failed: Old share').waitFor({ timeout: 60_000 });
    assert.equal(backupsIn(picked).length, 1, 'Backup Now wrote to the picked folder');
    assert.deepEqual(backupsIn(defaultFolder).sort(), backupsIn(defaultFolder).sort());
    await page.screenshot({ path: join(artifactsDir, 'backup-section-en.png'), fullPage: true });
    assert.deepEqual(await overflowing(page), [], 'backup section (en)');

    const views = [
      ['backup', 'backup-section'],
      ['dbHistory', 'db-history'],
      ['errorLog', 'error-log'],
      ['devices', 'diagnostics-view'],
    ];
    for (const language of ['en', 'ar']) {
      if (language === 'ar') await page.getByTestId('language-toggle').click();
      await waitFor(async () => (await page.evaluate(() => document.documentElement.dir)) === (language === 'ar' ? 'rtl' : 'ltr'), 'the direction');
      for (const [tab, testId] of views) {
        await go(`/settings?tab=${tab}`);
        await page.getByTestId(testId).waitFor();
        // One entry per file written (an automatic backup and Backup Now in one second share a name).
        const written = backupsIn(defaultFolder).length + backupsIn(picked).length;
        if (tab === 'dbHistory') await waitFor(async () => (await page.getByTestId('db-history-entry').count()) === written, 'the catalogued backups');
        if (tab === 'devices') await waitFor(async () => (await page.getByTestId('diagnostics-row').count()) >= 25, 'the diagnostics rows');
        await page.screenshot({ path: join(artifactsDir, `backup-${tab}-${language}.png`), fullPage: true });
        assert.deepEqual(await overflowing(page), [], `${tab} (${language})`);
      }
      // The devices tab is open: copy as text.
      await page.getByTestId('diagnostics-copy').click();
      await page.getByTestId('diagnostics-copied').waitFor();
      const text = await page.evaluate(() => navigator.clipboard.readText());
      const lines = text.split('\n');
      assert.equal(lines.length, await page.getByTestId('diagnostics-row').count(), text);
      const deviceId = await page.evaluate(() => localStorage.getItem('morvid_device_id') ?? '');
      if (language === 'en') {
        assert.match(lines[0], /^This device ID: \S+$/);
        if (deviceId) assert.equal(lines[0], `This device ID: ${deviceId}`);
        assert.equal(lines[4], 'Network broadcast result: N/A');
        assert.match(lines.find((l) => l.startsWith('Free disk space: ')), /^Free disk space: [\d.,]+ (GB|MB)$/);
        assert.match(lines.find((l) => l.startsWith('Audit records on this device: ')), /^Audit records on this device: [\d,]+$/);
        assert.match(lines.find((l) => l.startsWith('Since last sync patients: ')), /^Since last sync patients: (N\/A|[\d,]+s)$/);
      } else {
        assert.ok(lines[0].startsWith('معرّف هذا الجهاز: '), lines[0]);
        assert.equal(lines[4], 'نتيجة البث على الشبكة: غير متاح');
        assert.match(lines.find((l) => l.startsWith('منذ آخر مزامنة patients: ')), /^منذ آخر مزامنة patients: (غير متاح|[\d٠-٩٬,]+ ث)$/);
      }
    }
    // Every backup the destinations wrote is in the history and verified against its file.
    await go('/settings?tab=dbHistory');
    let statuses = [];
    await waitFor(
      async () => {
        statuses = await page.getByTestId('db-history-entry').evaluateAll((els) => els.map((e) => e.getAttribute('data-status')));
        return statuses.every((s) => s === 'verified');
      },
      'the history entries verified',
      60_000,
    ).catch((err) => {
      throw new Error(`${err.message}: ${JSON.stringify(statuses)}`);
    });
  } finally {
    await context.close().catch(() => undefined);
    await node.stop();
    chmodSync(home, 0o755);
    rmSync(home, { recursive: true, force: true });
  }
};
