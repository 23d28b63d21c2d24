// The update endpoint of the update flow's browser tests (not a test file itself): a loopback
// HTTP server with "latest/updater.json" and a payload signed by Debian's minisign with a key of
// the test's own. The payload is a copy of morvid-node itself, so the installed version really
// runs at the next start. Also the steps that bring a page under the bridge to the dashboard.
import { execFileSync } from 'node:child_process';
import { copyFileSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { morvidNodePath } from './bridge-node.mjs';

export const OFFERED_VERSION = '0.3.31';
export const PRETENDED_VERSION = '0.3.30';
export const CLINIC_PASSWORD = 'update-flow-clinic';

export async function startUpdateSite() {
  const dir = mkdtempSync(join(tmpdir(), 'morvid-update-site-'));
  const key = join(dir, 'test.pub');
  execFileSync('minisign', ['-G', '-W', '-p', key, '-s', join(dir, 'test.sec')], { stdio: 'ignore' });
  const payload = join(dir, 'morvid-node-' + OFFERED_VERSION);
  // Without its debugging sections: the same program, a quicker download.
  try {
    execFileSync('strip', ['-o', payload, morvidNodePath()], { stdio: 'ignore' });
  } catch {
    copyFileSync(morvidNodePath(), payload);
  }
  execFileSync('minisign', ['-S', '-s', join(dir, 'test.sec'), '-t', 'morvid ' + OFFERED_VERSION, '-m', payload], {
    stdio: 'ignore',
  });
  const good = { payload: readFileSync(payload), signature: readFileSync(payload + '.minisig', 'utf8') };
  const served = { payload: good.payload, signature: good.signature };

  const server = createServer((req, res) => {
    if (req.url === '/latest/updater.json') {
      const manifest = {
        version: OFFERED_VERSION,
        notes: 'A test update',
        pub_date: new Date().toISOString(),
        platforms: {
          'linux-x86_64': {
            url: `http://127.0.0.1:${server.address().port}/payload`,
            signature: Buffer.from(served.signature).toString('base64'),
          },
        },
      };
      res.writeHead(200, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify(manifest));
    } else if (req.url === '/payload') {
      res.writeHead(200, { 'Content-Type': 'application/octet-stream', 'Content-Length': served.payload.length });
      res.end(served.payload);
    } else {
      res.writeHead(404).end();
    }
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return {
    endpoint: `http://127.0.0.1:${server.address().port}`,
    pubkey: Buffer.from(readFileSync(key, 'utf8')).toString('base64'),
    good,
    served,
    flipPayloadByte() {
      const copy = Buffer.from(good.payload);
      copy[Math.floor(copy.length / 2)] ^= 0x01;
      served.payload = copy;
    },
    flipSignatureByte() {
      const lines = good.signature.split('\n');
      const sig = lines[1];
      lines[1] = sig.slice(0, 30) + (sig[30] === 'A' ? 'B' : 'A') + sig.slice(31);
      served.signature = lines.join('\n');
    },
    restore() {
      served.payload = good.payload;
      served.signature = good.signature;
    },
    async stop() {
      await new Promise((r) => server.close(r));
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

/** The node's serve options for the site, running as the version before the offered one. */
export function updateNodeArgs(site) {
  return [
    '--update-endpoint=' + site.endpoint,
    '--update-pubkey=' + site.pubkey,
    '--app-version=' + PRETENDED_VERSION,
    '--post-update-check',
  ];
}

/** A new clinic on a fresh page under the bridge, up to the dashboard. */
export async function createClinic(page, baseUrl) {
  await page.goto(baseUrl);
  await page.getByTestId('fork-new').click({ timeout: 20_000 });
  await page.getByTestId('first-run-form').waitFor();
  await page.getByTestId('password-input').fill(CLINIC_PASSWORD);
  await page.getByTestId('password-submit').click();
  await page.getByTestId('recovery-key-screen').waitFor({ timeout: 30_000 });
  await page.getByTestId('recovery-confirm').check();
  await page.getByTestId('recovery-continue').click();
  await page.getByTestId('privacy-consent').waitFor();
  await page.getByTestId('consent-data-storage').check();
  await page.getByTestId('consent-accept').click();
  await page.getByTestId('page-dashboard').waitFor({ timeout: 30_000 });
}

/** Reload, unlock, and let the next mount check again. */
export async function reloadAndUnlock(page) {
  await page.evaluate(() => localStorage.removeItem('morvid:lastUpdateCheck'));
  await page.reload();
  await page.getByTestId('unlock-form').waitFor({ timeout: 20_000 });
  await page.getByTestId('password-input').fill(CLINIC_PASSWORD);
  await page.getByTestId('password-submit').click();
  await page.getByTestId('page-dashboard').waitFor({ timeout: 30_000 });
}

/** A backup newer than the session start, so the gate lets the update through without writing one. */
export async function recordFreshBackup(page) {
  await page.evaluate(() =>
    localStorage.setItem(
      'morvid_backup_destinations',
      JSON.stringify([
        {
          id: 'a1b2c3d4',
          path: '/tmp/backups',
          label: 'Local Backups',
          type: 'local',
          retentionDays: 30,
          enabled: true,
          lastBackupAt: Date.now() + 60_000,
          lastBackupError: null,
        },
      ]),
    ),
  );
}

/** Records every phase and percent the banner shows, from now on. */
export async function watchBanner(page) {
  await page.evaluate(() => {
    window.__bannerLog = [];
    const note = () => {
      const banner = document.querySelector('[data-testid="update-banner"]');
      const entry = banner
        ? `${banner.getAttribute('data-phase')}${banner.querySelector('[data-testid="update-percent"]')?.textContent ?? ''}`
        : 'none';
      if (window.__bannerLog.at(-1) !== entry) window.__bannerLog.push(entry);
    };
    new MutationObserver(note).observe(document.body, { subtree: true, childList: true, attributes: true, characterData: true });
    note();
  });
}

export function bannerLog(page) {
  return page.evaluate(() => window.__bannerLog);
}
