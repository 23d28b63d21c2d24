// The update flow end to end on loopback: the banner offers the signed update, downloads it to
// 100%, installs it (the gate finds a fresh backup) and restarts; the installed program is the
// one in "current", and its next start leaves the pending-migration marker and opens the
// post-update notice.
import { mkdtempSync, readFileSync, readlinkSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { createHash } from 'node:crypto';
import { join } from 'node:path';
import { bridgeInitScript, startBridgeNode } from './bridge-node.mjs';
import { assert } from './frame-helpers.mjs';
import {
  OFFERED_VERSION,
  PRETENDED_VERSION,
  bannerLog,
  createClinic,
  recordFreshBackup,
  startUpdateSite,
  updateNodeArgs,
  watchBanner,
} from './update-site.mjs';

async function waitFor(predicate, what, timeoutMs = 30_000) {
  const deadline = Date.now() + timeoutMs;
  while (Date.now() < deadline) {
    if (await predicate()) return;
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error('timed out waiting for ' + what);
}

const sha256 = (bytes) => createHash('sha256').update(bytes).digest('hex');

export default async ({ browser, baseUrl, artifactsDir }) => {
  const site = await startUpdateSite();
  const home = mkdtempSync(join(tmpdir(), 'morvid-update-home-'));
  const dataHome = mkdtempSync(join(tmpdir(), 'morvid-update-data-'));
  const node = await startBridgeNode({ args: updateNodeArgs(site), env: { HOME: home }, dataHome });
  const appData = join(node.dataHome, 'com.morvid.clinic');
  let next = null;
  const context = await browser.newContext({ locale: 'en-US' });
  try {
    const page = await context.newPage();
    await page.addInitScript({ content: bridgeInitScript(node) });
    await page.addInitScript(() => {
      localStorage.setItem('morvid_onboarding_completed', 'true');
      localStorage.setItem('morvid-language', 'en');
    });
    await createClinic(page, baseUrl);
    const banner = page.getByTestId('update-banner');
    await banner.waitFor({ timeout: 30_000 });
    assert.equal(await banner.getAttribute('data-phase'), 'available');
    await page.getByText(`A new version (${OFFERED_VERSION}) is available`).waitFor();
    await page.screenshot({ path: join(artifactsDir, 'update-available.png') });
    assert.equal(readFileSync(join(appData, '.last-seen-version'), 'utf8'), PRETENDED_VERSION);

    await recordFreshBackup(page);
    await watchBanner(page);
    await page.getByTestId('update-download').click();
    // Downloaded and verified, the banner waits for "Restart to Update".
    await page.getByTestId('update-restart').waitFor({ timeout: 60_000 });
    await page.screenshot({ path: join(artifactsDir, 'update-ready.png') });
    await page.getByTestId('update-restart').click();
    await waitFor(async () => (await bannerLog(page)).includes('installing'), 'the installing phase');
    // The restart reached the native side (morvid-node's restart ends the node).
    await waitFor(
      () => node.stderr().includes('"context":"updater","action":"restart-after-install"'),
      'the restart request',
    );

    const log = await bannerLog(page);
    assert.ok(log.includes('downloading100%'), 'the download reached 100%: ' + log.join(' → '));
    const order = ['available', 'downloading', 'ready', 'installing'].map((p) => log.findIndex((e) => e.startsWith(p)));
    assert.ok(order.every((i, k) => i >= 0 && (k === 0 || i > order[k - 1])), 'phases in order: ' + log.join(' → '));

    const current = join(appData, 'app', 'current');
    assert.equal(readlinkSync(current), `versions/${OFFERED_VERSION}`);
    const installed = join(current, 'morvid-node');
    assert.equal(sha256(readFileSync(installed)), sha256(site.good.payload), 'the installed program is the signed payload');

    // The next start is the installed program; its post-update check sees the new version.
    await node.stop();
    next = await startBridgeNode({ binary: installed, dataHome, args: ['--post-update-check'], env: { HOME: home } });
    await waitFor(
      () => next.output.some((l) => l.includes('"post-update-notice"') && l.includes('installer-progress')),
      'the post-update notice',
    );
    assert.equal(readFileSync(join(appData, `.pending-migration-${PRETENDED_VERSION}`), 'utf8'), OFFERED_VERSION);
    assert.equal(readFileSync(join(appData, '.last-seen-version'), 'utf8'), OFFERED_VERSION);
  } finally {
    await context.close().catch(() => undefined);
    if (next) await next.stop();
    await node.stop();
    rmSync(dataHome, { recursive: true, force: true });
    await site.stop();
    rmSync(home, { recursive: true, force: true });
  }
};
