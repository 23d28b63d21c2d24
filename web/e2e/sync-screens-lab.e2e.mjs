// Two devices of a clinic, each on its own host of the multi-host lab (so discovery, the hub's LAN
// address and the native election run as between two computers), driven through the app's own
// screens: the first device creates the clinic and hosts, the second joins by pairing and its chip
// shows it connected; the hub card stops and starts the hub and the other device reconnects from
// its popover; the devices tab shows both devices online and a pairing QR code that zbarimg reads
// back as the pairing link; with the host cut off the second device takes over hosting from its
// popover, and when the link returns both see the split-brain banner from their side, the loser
// hands hosting back from the banner; finally the host leaves the clinic.
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { bridgeCaller } from './bridge-node.mjs';
import { assert } from './frame-helpers.mjs';
import { bridgeInitScript, labIp, startLab } from './lab-devices.mjs';
import { appUrl } from './pairing-helpers.mjs';
import { createClinic } from './update-site.mjs';

export const timeoutMs = 300_000;

const heartbeat = (periodMs) =>
  '--heartbeat=' + JSON.stringify({ periodMs, windowMs: 2500, ladderSpacingMs: 500, connectTimeoutMs: 300, burstGapMs: 100, burstCount: 3 });
// The joiner runs its election passes less often, so that the host (the longer-running hub, which
// wins a collision) meets it first and both sides of the split brain are seen.
const HOST_ARGS = [heartbeat(1500)];
const JOINER_ARGS = [heartbeat(6000)];
const JOINER_NAME = 'غرفة الطبيب';
const JOINER_UNLOCK = 'joiner-device-pass';
const LINK = /^morvid:\/\/pair\?ip=10\.77\.0\.1&port=4242&pin=(\d{6})&clinicId=(mv-[0-9A-Z]{4}-[0-9A-Z]{4}-[0-9A-Z]{4})$/;

async function waitFor(label, fn, ok = Boolean, timeout = 30_000) {
  const deadline = Date.now() + timeout;
  let last;
  for (;;) {
    last = await fn();
    if (ok(last)) return last;
    if (Date.now() > deadline) throw new Error(`sync screens lab: timed out waiting for ${label}; last ${JSON.stringify(last)?.slice(0, 300)}`);
    await new Promise((r) => setTimeout(r, 250));
  }
}

const started = Date.now();
const phase = (label) => process.env.MORVID_E2E_VERBOSE && console.log(`     ${label}: ${Date.now() - started} ms`);

async function devicePage(browser, device, storage) {
  const context = await browser.newContext({ locale: 'en-US', viewport: { width: 1280, height: 900 } });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  await page.addInitScript({ content: bridgeInitScript(device) });
  await page.addInitScript((entries) => {
    if (sessionStorage.getItem('__lab_seeded') === '1') return;
    sessionStorage.setItem('__lab_seeded', '1');
    for (const [key, value] of Object.entries(entries)) localStorage.setItem(key, value);
  }, storage);
  return { page, context, errors, call: bridgeCaller(page) };
}

const chipRole = (page) => page.getByTestId('sync-chip').getAttribute('data-role').catch(() => null);

async function settingsTab(page, tab) {
  await page.getByRole('link', { name: /settings/i }).first().click();
  await page.locator(`[role="tab"][data-tab="${tab}"]`).click();
  await page.locator(`[data-tab-panel="${tab}"]`).waitFor();
}

export default async ({ browser, baseUrl: runBaseUrl, artifactsDir }) => {
  // The app at the desktop program's own web origin (the hub answers pairing requests only from
  // those); one relay on port 80 serves every browser test of the run.
  const baseUrl = await appUrl(runBaseUrl);
  const lab = await startLab({ hosts: 2 });
  const shots = join(artifactsDir, 'sync-screens-lab');
  const tmp = mkdtempSync(join(tmpdir(), 'morvid-qr-'));
  const pages = [];
  try {
    // The first device creates the clinic: its start-up makes it the host on its LAN address.
    const hostNode = await lab.startDevice(1, { args: HOST_ARGS });
    const host = await devicePage(browser, hostNode, { morvid_onboarding_completed: 'true', 'morvid-language': 'en' });
    pages.push(['host', host.page]);
    await createClinic(host.page, baseUrl);
    await waitFor('the first device to host', () => chipRole(host.page), (r) => r === 'hosting', 45_000);
    const hubStatus = (await host.call('get_hub_status', {})).ok;
    assert.equal(hubStatus.ip, labIp(1));
    const pin = (await host.call('get_pairing_pin', {})).ok;
    assert.match(pin, /^\d{6}$/);
    phase('host ready');

    // The second device finds the clinic at its first start and joins with the PIN.
    const joinerNode = await lab.startDevice(2, { args: JOINER_ARGS });
    const joiner = await devicePage(browser, joinerNode, {
      morvid_onboarding_completed: 'true',
      morvid_privacy_consent: 'true',
      morvid_error_reporting_consent: 'false',
      'morvid-language': 'en',
    });
    pages.push(['joiner', joiner.page]);
    await joiner.page.goto(baseUrl);
    const found = joiner.page.getByTestId('first-launch-one');
    // The browse may answer after the screen's own wait on a loaded machine; the card follows it.
    await found.waitFor({ timeout: 60_000 });
    await found.getByRole('button', { name: /^Join/ }).click();
    await joiner.page.getByTestId('join-idle').waitFor();
    await joiner.page.getByTestId('join-device-name').fill(JOINER_NAME);
    await joiner.page.getByTestId('join-unlock').fill(JOINER_UNLOCK);
    await joiner.page.getByTestId('join-pin').fill(pin);
    await joiner.page.getByTestId('join-submit').click();
    await host.page.getByTestId('pairing-approve').click({ timeout: 30_000 });
    await joiner.page.getByTestId('page-dashboard').waitFor({ timeout: 60_000 });
    await waitFor('the joiner to be connected', () => chipRole(joiner.page), (r) => r === 'connected', 45_000);
    phase('joined');

    // The hub card stops the hub; the joiner notices, and once the card has started the hub again
    // the joiner's popover reconnects it.
    await settingsTab(host.page, 'desktop');
    const card = host.page.getByTestId('hub-card');
    await waitFor('the hub card to show the hub', () => card.getAttribute('data-running'), (v) => v === 'true');
    await host.page.getByTestId('hub-toggle').click();
    await waitFor('the hub to stop', () => card.getAttribute('data-running'), (v) => v === 'false');
    assert.equal((await host.call('get_hub_status', {})).ok?.running ?? false, false);
    await waitFor('the joiner to notice', () => chipRole(joiner.page), (r) => r !== 'connected', 45_000);
    await host.page.getByTestId('hub-port').fill('٤٢٤٢');
    await host.page.getByTestId('hub-toggle').click();
    await waitFor('the hub to run again', () => card.getAttribute('data-running'), (v) => v === 'true');
    await waitFor('the host to host again', () => chipRole(host.page), (r) => r === 'hosting');
    await host.page.screenshot({ path: join(shots, 'en-host-desktop-tab.png') });
    await joiner.page.getByTestId('sync-chip').click();
    await joiner.page.getByTestId('sync-popover-reconnect').click();
    await waitFor('the joiner connected again', () => chipRole(joiner.page), (r) => r === 'connected', 45_000);
    await joiner.page.keyboard.press('Escape');
    phase('hub card cycle');

    // The host's devices tab: both devices online, and the pairing QR code reads as the link.
    await settingsTab(host.page, 'devices');
    const rows = host.page.getByTestId('device-row');
    await waitFor('both devices in the list, online', () => rows.evaluateAll((els) => els.map((e) => e.getAttribute('data-online'))), (v) => v.length === 2 && v.every((x) => x === 'true'));
    assert.ok((await host.page.getByTestId('device-list').textContent()).includes(JOINER_NAME));
    const qrBox = host.page.getByTestId('pairing-qr').locator('..');
    await qrBox.waitFor();
    const qrPng = join(tmp, 'pairing-qr.png');
    // The code is drawn after the PIN arrives and again when it rotates: read it until a shot decodes.
    const decoded = await waitFor('the pairing QR code to decode', async () => {
      await qrBox.screenshot({ path: qrPng, scale: 'device' });
      try {
        return execFileSync('zbarimg', ['--quiet', '--raw', qrPng], { encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] }).trim();
      } catch {
        return '';
      }
    });
    const link = LINK.exec(decoded);
    assert.ok(link, `the QR code reads ${decoded}`);
    assert.equal(link[1], (await host.call('get_pairing_pin', {})).ok);
    assert.equal(decoded, await host.page.getByTestId('pairing-qr').getAttribute('data-qr-text'));
    await host.page.screenshot({ path: join(shots, 'en-host-devices-tab.png'), fullPage: true });
    await host.page.getByTestId('language-toggle').click().catch(() => undefined);
    await host.page.waitForFunction(() => document.documentElement.dir === 'rtl');
    await host.page.screenshot({ path: join(shots, 'ar-host-devices-tab.png'), fullPage: true });
    phase('devices tab');

    // The host cut off: the joiner takes over hosting from its popover (the last host unreachable).
    await lab.isolate(1);
    await joiner.page.getByTestId('sync-chip').click();
    await joiner.page.getByTestId('sync-popover-promote').click();
    const dialog = joiner.page.getByTestId('promote-confirm-dialog');
    await waitFor('the take-over question', () => dialog.getAttribute('data-incumbent').catch(() => null), (v) => v === 'unreachable', 30_000);
    await joiner.page.screenshot({ path: join(shots, 'en-joiner-take-over.png') });
    await joiner.page.getByTestId('promote-confirm').click();
    await waitFor('the joiner to host', () => chipRole(joiner.page), (r) => r === 'hosting', 45_000);
    phase('joiner hosts');

    // The link returns: two hubs of the clinic announce. The loser (the joiner: its hub is the
    // younger) always meets the other primary, steps down and shows its banner. The winner shows its
    // own only when it met the loser as a primary before the loser stepped down: which of them hears
    // the other first is up to the timing of their announcements, so the winner's banner is asked
    // for exactly when its election arbitrated the collision (its log says so).
    await lab.reconnect(1);
    const healedAt = Date.now();
    const hostBanner = host.page.getByTestId('split-brain-banner');
    const joinerBanner = joiner.page.getByTestId('split-brain-banner');
    const dumpElectionLines = () => {
      for (const [name, node] of [['host', hostNode], ['joiner', joinerNode]]) {
        const lines = node.stderr().split('\n').filter((l) => /election|unproven|proof|split|demote|collision/.test(l));
        for (const line of lines.slice(-30)) console.log(`     ${name} node: ${line.slice(0, 260)}`);
      }
    };
    try {
      await joinerBanner.waitFor({ timeout: 60_000 });
    } catch (err) {
      dumpElectionLines();
      throw err;
    }
    assert.equal(await joinerBanner.getAttribute('data-self-demoted'), 'true');
    await joiner.page.screenshot({ path: join(shots, 'en-joiner-split-brain.png') });
    const hostLog = () => hostNode.stderr();
    const hostArbitrated = () => /election_tick_collision_arbitrated[^\n]*self_demoted=false/.test(hostLog());
    const hostBannerShown = () => /"context":"SplitBrainBanner","action":"detected"[^\n]*"selfDemoted":false/.test(hostLog());
    if (await hostBanner.isVisible()) {
      assert.equal(await hostBanner.getAttribute('data-self-demoted'), 'false');
      assert.equal(await host.page.getByTestId('split-brain-other').count(), 0);
      await host.page.screenshot({ path: join(shots, 'ar-host-split-brain.png') });
    }
    // The election's demotion alone stops the loser's hub and moves its replication to the winner,
    // before anyone answers the banner.
    await waitFor('the loser to stop hosting by itself', async () => (await joiner.call('get_hub_status', {})).ok?.running, (r) => r !== true, 60_000);
    await waitFor('the loser to sync to the winner', () => chipRole(joiner.page), (r) => r === 'connected', 60_000);
    phase(`the loser follows the winner by itself ${((Date.now() - healedAt) / 1000).toFixed(0)} s after the link returned`);
    // The banner's own choice, while its 30 s still run, hands hosting back the same way.
    if (await joinerBanner.isVisible()) await joiner.page.getByTestId('split-brain-other').click({ timeout: 5000 }).catch(() => undefined);
    await joinerBanner.waitFor({ state: 'detached', timeout: 45_000 });
    await waitFor('the joiner to follow the host again', () => chipRole(joiner.page), (r) => r === 'connected', 60_000);
    await waitFor('the joiner hub stopped', async () => (await joiner.call('get_hub_status', {})).ok?.running, (r) => r !== true);
    assert.equal(await chipRole(host.page), 'hosting');
    // The winner: a banner of its own verdict whenever its election met the collision.
    if (hostArbitrated()) {
      try {
        await waitFor('the host banner of its won collision', async () => hostBannerShown(), Boolean, 10_000);
      } catch (err) {
        dumpElectionLines();
        throw err;
      }
    }
    // After the heal one device is "Primary" in every device list, and it is the host: the winner
    // writes back the mark that the loser's rows still carry.
    for (const page of [host.page, joiner.page]) {
      // By address: the host's page is in Arabic here.
      await page.locator('a[href="/settings"]').first().click();
      await page.locator('[role="tab"][data-tab="devices"]').click();
      await page.locator('[data-tab-panel="devices"]').waitFor();
      await waitFor('one primary device in the list', () => page.getByTestId('device-primary').count(), (n) => n === 1, 60_000);
    }
    phase(`split brain (the host ${hostArbitrated() ? 'met the collision too' : 'never met the collision'})`);

    // The host leaves the clinic (the joined device has no administrator to do it): its hub stops,
    // its hub addresses are forgotten and it may not host again until it is repaired.
    await host.page.getByTestId('language-toggle').click();
    await host.page.waitForFunction(() => document.documentElement.dir === 'ltr');
    await settingsTab(host.page, 'devices');
    await host.page.getByTestId('leave-open').click();
    await host.page.getByTestId('leave-dialog').screenshot({ path: join(shots, 'en-host-leave-dialog.png') });
    await host.page.getByTestId('leave-confirm').click();
    await host.page.getByTestId('leave-dialog').waitFor({ state: 'detached' });
    await waitFor('the host offline', () => chipRole(host.page), (r) => r === 'offline');
    assert.notEqual((await host.call('get_hub_status', {})).ok?.running, true);
    assert.ok(await host.page.evaluate(() => localStorage.getItem('morvid.clinic.left') !== null));
    await settingsTab(host.page, 'desktop');
    await host.page.getByTestId('hub-toggle').click();
    await host.page.getByText("This device is no longer one of the clinic's devices").first().waitFor();
    assert.notEqual((await host.call('get_hub_status', {})).ok?.running, true);
    await waitFor('the joiner to lose its host', () => chipRole(joiner.page), (r) => r !== 'connected', 60_000);
    phase('left');

    assert.deepEqual(host.errors, []);
    assert.deepEqual(joiner.errors, []);
  } catch (err) {
    // What each device showed when the test stopped.
    for (const [name, page] of pages) await page.screenshot({ path: join(shots, `failed-${name}.png`) }).catch(() => undefined);
    throw err;
  } finally {
    rmSync(tmp, { recursive: true, force: true });
    await lab.close();
  }
};
