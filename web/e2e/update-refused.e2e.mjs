// A tampered update on loopback: one flipped byte in the payload, then one in its signature. Each
// time the download is refused, the banner goes back to "available" and nothing is installed.
import { existsSync, mkdtempSync, readdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { bridgeInitScript, startBridgeNode } from './bridge-node.mjs';
import { assert } from './frame-helpers.mjs';
import { bannerLog, createClinic, recordFreshBackup, reloadAndUnlock, startUpdateSite, updateNodeArgs, watchBanner } from './update-site.mjs';

async function waitFor(predicate, what, timeoutMs = 30_000) {
  const deadline = Date.now() + timeoutMs;
  while (Date.now() < deadline) {
    if (await predicate()) return;
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error('timed out waiting for ' + what);
}

export default async ({ browser, baseUrl }) => {
  const site = await startUpdateSite();
  const home = mkdtempSync(join(tmpdir(), 'morvid-update-home-'));
  const node = await startBridgeNode({ args: updateNodeArgs(site), env: { HOME: home } });
  const app = join(node.dataHome, 'com.morvid.clinic', 'app');
  const context = await browser.newContext({ locale: 'en-US' });
  const refusals = [];
  try {
    const page = await context.newPage();
    page.on('console', async (m) => {
      const args = await Promise.all(m.args().map((a) => a.jsonValue().catch(() => null)));
      if (args[1]?.message === 'Download/install failed') refusals.push(String(args[1].err));
    });
    await page.addInitScript({ content: bridgeInitScript(node) });
    await page.addInitScript(() => {
      localStorage.setItem('morvid_onboarding_completed', 'true');
      localStorage.setItem('morvid-language', 'en');
    });

    const attempt = async (label) => {
      const banner = page.getByTestId('update-banner');
      await banner.waitFor({ timeout: 30_000 });
      await recordFreshBackup(page);
      await watchBanner(page);
      await page.getByTestId('update-download').click();
      await waitFor(async () => {
        const log = await bannerLog(page);
        return log.length > 2 && log.at(-1) === 'available';
      }, `the banner back at "available" (${label})`);
      const log = await bannerLog(page);
      assert.ok(log.some((e) => e.startsWith('downloading')), `${label}: downloaded first: ${log.join(' → ')}`);
      assert.ok(!log.includes('installing'), `${label}: never installing: ${log.join(' → ')}`);
      assert.ok(!existsSync(join(app, 'current')), `${label}: nothing switched`);
      assert.ok(!existsSync(join(app, 'versions')) || readdirSync(join(app, 'versions')).length === 0, `${label}: no version folder`);
      assert.ok(!existsSync(join(app, 'staging')) || readdirSync(join(app, 'staging')).length === 0, `${label}: nothing staged`);
      assert.ok(node.child.exitCode === null, `${label}: no restart`);
    };

    site.flipPayloadByte();
    await createClinic(page, baseUrl);
    await attempt('payload');

    site.restore();
    site.flipSignatureByte();
    await reloadAndUnlock(page);
    await attempt('signature');

    await waitFor(async () => refusals.length === 2, 'both refusals logged', 5000);
    assert.ok(
      refusals.length === 2 && refusals.every((r) => r.includes("the update's signature does not verify")),
      'both refused for their signature: ' + refusals.join('\n'),
    );
  } finally {
    await context.close().catch(() => undefined);
    await node.stop();
    await site.stop();
    rmSync(home, { recursive: true, force: true });
  }
};
