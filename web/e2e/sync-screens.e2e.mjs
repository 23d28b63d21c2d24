// The sync screens in Arabic (right to left) and English: every chip state, the popover, every
// banner, the promotion dialog, the hub card and the device list, set from the test on a harness
// page over a stand-in shell. Each state is photographed and checked for text that is clipped or
// runs out of its box; the label rule, plural forms and the port field are checked on the way.
import { mkdtempSync, readFileSync, existsSync, statSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { dirname, extname, join, resolve, sep } from 'node:path';
import { fileURLToPath } from 'node:url';
import { assert } from './frame-helpers.mjs';

const here = dirname(fileURLToPath(import.meta.url));

async function buildHarness() {
  const { build } = await import('vite');
  const react = (await import('@vitejs/plugin-react')).default;
  const tailwindcss = (await import('@tailwindcss/vite')).default;
  const { databaseCollectionCap } = await import('../src/db/build/collectionLimit.ts').catch(() => ({ databaseCollectionCap: null }));
  const outDir = mkdtempSync(join(tmpdir(), 'morvid-sync-screens-'));
  await build({
    configFile: false,
    logLevel: 'warn',
    root: join(here, 'sync-screens-harness'),
    base: '/',
    plugins: [react(), tailwindcss(), ...(databaseCollectionCap ? [databaseCollectionCap()] : [])],
    build: { outDir, emptyOutDir: true, modulePreload: { polyfill: false }, chunkSizeWarningLimit: 10_000 },
  });
  return outDir;
}

function serve(dir) {
  const types = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.woff2': 'font/woff2', '.woff': 'font/woff' };
  const server = createServer((req, res) => {
    const path = new URL(req.url ?? '/', 'http://x').pathname;
    let file = resolve(dir, '.' + (path === '/' ? '/index.html' : path));
    if (!file.startsWith(dir + sep) || !existsSync(file) || !statSync(file).isFile()) file = join(dir, 'index.html');
    res.writeHead(200, { 'Content-Type': types[extname(file)] ?? 'application/octet-stream' });
    res.end(readFileSync(file));
  });
  return new Promise((ok) => server.listen(0, '127.0.0.1', () => ok(server)));
}

// Built while the file is imported, before its time budget starts.
const harnessDir = await buildHarness();

/** Elements whose text is cut off or that reach outside the viewport. */
function overflowProblems(rootSelectors) {
  const problems = [];
  const width = document.documentElement.clientWidth;
  for (const selector of rootSelectors) {
    for (const root of document.querySelectorAll(selector)) {
      for (const el of [root, ...root.querySelectorAll('*')]) {
        const style = getComputedStyle(el);
        if (style.display === 'none' || style.visibility === 'hidden' || el.closest('.sr-only')) continue;
        const rect = el.getBoundingClientRect();
        if (rect.width === 0 && rect.height === 0) continue;
        const label = `${el.tagName.toLowerCase()}[${el.getAttribute('data-testid') ?? ''}] "${(el.textContent ?? '').slice(0, 40)}"`;
        if (rect.left < -1 || rect.right > width + 1) problems.push(`outside the viewport: ${label}`);
        const clips = style.overflowX === 'hidden' || style.overflowX === 'clip' || style.textOverflow === 'ellipsis';
        // Only the chip's label may shorten itself; every other text must fit.
        if (clips && el.scrollWidth > el.clientWidth + 1 && !el.closest('[data-testid="sync-chip"]')) problems.push(`clipped: ${label}`);
        if (!clips && el.children.length === 0 && el.scrollWidth > el.clientWidth + 1 && style.display !== 'inline') problems.push(`overflows: ${label}`);
      }
    }
  }
  return problems;
}

const NOW = Date.now();
const device = (deviceId, name, lastSeenAgo, isPrimary = false) => ({
  deviceId,
  name,
  isPrimary,
  clinicId: 'mv-ABCD-EFGH-JKMN',
  lastSeen: NOW - lastSeenAgo,
  updatedAt: NOW,
  hostCapable: true,
  _deleted: false,
});

const CHIP_STATES = [
  { name: 'hosting', role: 'hosting', status: { state: 'syncing', lastSyncedAt: NOW, pendingCount: 0 }, label: 'sync.chip.role.hosting', attention: 'false' },
  { name: 'hosting-no-lan', role: 'hosting', hubLan: false, status: { state: 'syncing', lastSyncedAt: NOW, pendingCount: 0 }, label: 'sync.chip.role.hostingNoLan', attention: 'true' },
  { name: 'connected', role: 'connected', status: { state: 'syncing', lastSyncedAt: NOW, pendingCount: 3 }, label: 'sync.chip.role.connected', attention: 'true' },
  { name: 'connected-capped', role: 'connected', status: { state: 'syncing', lastSyncedAt: NOW, pendingCount: 100, pass1Hint: true }, label: 'sync.chip.role.connected', attention: 'true', pending: { en: '99+ waiting to sync', ar: 'بانتظار المزامنة' } },
  { name: 'connected-stale', role: 'connected', status: { state: 'error', lastSyncedAt: NOW - 11 * 60_000, pendingCount: 0 }, label: 'sync.chip.role.connected', attention: 'true' },
  { name: 'connecting', role: 'connecting', status: { state: 'connecting', lastSyncedAt: null, pendingCount: 0 }, label: 'sync.chip.role.connecting', attention: 'false' },
  { name: 'offline-never', role: 'offline', status: { state: 'idle', lastSyncedAt: null, pendingCount: 5 }, label: 'sync.chip.role.offline', attention: 'false' },
  { name: 'offline-waiting', role: 'offline', status: { state: 'offline', lastSyncedAt: NOW - 60_000, pendingCount: 0, awaitingReconnect: true }, label: 'sync.chip.waitingToReconnect', attention: 'false' },
  { name: 'offline-stale', role: 'offline', status: { state: 'offline', lastSyncedAt: NOW - 25 * 60_000, pendingCount: 0, awaitingReconnect: false }, label: 'sync.chip.offlineStale', attention: 'true', text: { en: '25 min ago', ar: '٢٥' } },
  { name: 'needs-restart', role: 'connected', impediment: 'needs-restart', status: { state: 'error', lastSyncedAt: NOW, pendingCount: 0 }, label: 'sync.chip.impediment.needsRestart', attention: 'true' },
  { name: 'needs-unlock', role: 'connected', impediment: 'needs-unlock', status: { state: 'error', lastSyncedAt: NOW, pendingCount: 0 }, label: 'sync.chip.impediment.needsUnlock', attention: 'true' },
];

export default async ({ browser, artifactsDir }) => {
  const server = await serve(harnessDir);
  const url = `http://127.0.0.1:${server.address().port}/`;
  const shots = join(artifactsDir, 'sync-screens');
  try {
    for (const [language, locale] of [
      ['ar', 'ar-SY'],
      ['en', 'en-US'],
    ]) {
      const context = await browser.newContext({ locale, viewport: { width: 1100, height: 800 } });
      const page = await context.newPage();
      const errors = [];
      page.on('pageerror', (e) => errors.push(e.message));
      await page.goto(url);
      await page.waitForFunction(() => window.__screens !== undefined);
      await page.evaluate((lng) => window.__screens.language(lng), language);
      assert.equal(await page.evaluate(() => document.documentElement.dir), language === 'ar' ? 'rtl' : 'ltr');
      const set = (state) => page.evaluate((s) => window.__screens.set(s), state);
      const check = async (name, roots) => {
        await page.waitForTimeout(50);
        const problems = await page.evaluate(overflowProblems, roots);
        assert.deepEqual(problems, [], `${language} ${name}`);
      };
      await set({
        devices: [
          device('host-device', 'Reception — الاستقبال', 10_000, true),
          device('this-device', 'غرفة الطبيب', 20_000),
          device('old-laptop', 'Old laptop', 3 * 3_600_000),
        ],
        // The chip names the hub this device syncs to (its /status device id).
        syncedHubDeviceId: 'host-device',
      });

      // The chip in each state.
      const chip = page.getByTestId('sync-chip');
      for (const state of CHIP_STATES) {
        await set({ impediment: state.impediment ?? null, role: state.role, hubLan: state.hubLan ?? null, status: { awaitingReconnect: undefined, pass1Hint: undefined, ...state.status } });
        await page.waitForFunction(
          ([label, role]) => {
            const el = document.querySelector('[data-testid="sync-chip"]');
            return el?.getAttribute('data-label') === label && el?.getAttribute('data-role') === role;
          },
          [state.label, state.role],
        );
        assert.equal(await chip.getAttribute('data-attention'), state.attention, `${language} ${state.name} attention`);
        const text = await chip.textContent();
        if (state.text?.[language]) assert.ok(text.includes(state.text[language]), `${language} ${state.name}: ${text}`);
        if (state.pending?.[language]) assert.ok(text.includes(state.pending[language]), `${language} ${state.name}: ${text}`);
        if (state.name === 'offline-never') assert.equal(await page.getByTestId('sync-chip-pending').count(), 0);
        if (state.name === 'connected') {
          assert.ok(text.includes(language === 'en' ? 'Reception' : 'الاستقبال'), text);
          assert.ok(!text.includes('Old laptop'), text);
        }
        await chip.screenshot({ path: join(shots, `${language}-chip-${state.name}.png`) });
        await check(`chip ${state.name}`, ['[data-testid="header"]']);
      }

      // The popover of a connected device with a remedy, pending changes and replaced edits.
      await set({ impediment: 'needs-unlock', role: 'connected', status: { state: 'error', lastSyncedAt: NOW - 120_000, pendingCount: 99, backfillProgress: { synced: 250, total: 1000 }, digestMismatch: { collection: 'visits', attempts: 2 } } });
      await chip.click();
      const popover = page.getByTestId('sync-popover');
      await popover.waitFor();
      const pendingLine = await page.getByTestId('sync-popover-pending').textContent();
      assert.ok(pendingLine.includes(language === 'en' ? '99 changes saved on this device, waiting to sync' : '٩٩'), pendingLine);
      // The safe action is the prominent one: reconnect is the filled button, taking over the outlined one.
      assert.ok((await page.getByTestId('sync-popover-reconnect').getAttribute('class')).includes('bg-primary '), 'reconnect is filled');
      assert.ok((await page.getByTestId('sync-popover-promote').getAttribute('class')).includes('border-border'), 'take-over is outlined');
      await page.getByTestId('sync-popover-remedy').waitFor();
      await page.screenshot({ path: join(shots, `${language}-popover-joiner.png`) });
      await check('popover', ['[data-testid="sync-popover"]']);
      // The promotion's confirmation without a known host; cancel has the focus.
      await page.getByTestId('sync-popover-promote').click();
      const dialog = page.getByTestId('promote-confirm-dialog');
      await dialog.waitFor();
      assert.equal(await dialog.getAttribute('data-incumbent'), 'none');
      assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('data-testid')), 'promote-cancel');
      await page.screenshot({ path: join(shots, `${language}-promote-dialog.png`) });
      await check('promote dialog', ['[data-testid="promote-confirm-dialog"]']);
      await page.keyboard.press('Escape');
      await dialog.waitFor({ state: 'detached' });
      await popover.waitFor();
      await page.keyboard.press('Escape');
      await popover.waitFor({ state: 'detached' });
      // The host's popover: the devices button with its count.
      await set({ impediment: null, role: 'hosting', status: { state: 'syncing', lastSyncedAt: NOW, pendingCount: 0, deviceCount: 2, backfillProgress: undefined, digestMismatch: null } });
      await chip.click();
      const devicesButton = page.getByTestId('sync-popover-devices');
      assert.equal((await devicesButton.textContent()).trim(), language === 'en' ? '2 devices connected' : 'جهازان متصلان');
      await page.screenshot({ path: join(shots, `${language}-popover-host.png`) });
      await check('host popover', ['[data-testid="sync-popover"]']);
      await page.keyboard.press('Escape');

      // Every banner at once, then the split-brain banner from each side.
      await set({
        schema: { mismatch: true, role: 'older' },
        unarbitrated: true,
        noBackupHost: true,
        status: { batchProgress: { synced: 1200, total: 5000, collection: 'patients' } },
      });
      await page.evaluate(() => window.__screens.emit('mdns-split-brain', { peer_device_id: 'host-device', self_demoted: true }));
      await page.getByTestId('split-brain-banner').waitFor();
      for (const id of ['version-mismatch-banner', 'unarbitrated-hub-banner', 'lan-progress-banner', 'no-backup-host-banner']) await page.getByTestId(id).waitFor();
      assert.equal(await page.getByTestId('split-brain-other').count(), 1);
      assert.ok((await page.getByTestId('split-brain-body').textContent()).includes('Reception'));
      if (language === 'en') assert.ok((await page.getByTestId('lan-progress-banner').textContent()).includes('1,200 / 5,000'));
      await page.getByTestId('banners').screenshot({ path: join(shots, `${language}-banners-loser.png`) });
      await check('banners', ['[data-testid="banners"]']);
      await page.evaluate(() => window.__screens.emit('mdns-split-brain', { peer_device_id: 'unknown-peer-id', self_demoted: false }));
      await page.waitForFunction(() => document.querySelector('[data-testid="split-brain-banner"]')?.getAttribute('data-self-demoted') === 'false');
      assert.equal(await page.getByTestId('split-brain-other').count(), 0);
      assert.ok((await page.getByTestId('split-brain-body').textContent()).includes('unknown-peer-id'));
      await page.getByTestId('split-brain-banner').screenshot({ path: join(shots, `${language}-banner-split-brain-winner.png`) });
      // The "newer" mismatch has no dismiss; the "older" one's dismissal lasts until the mismatch clears.
      await set({ schema: { mismatch: true, role: 'newer' } });
      assert.equal(await page.getByTestId('version-mismatch-dismiss').count(), 0);
      await set({ schema: { mismatch: true, role: 'older' } });
      await page.getByTestId('version-mismatch-dismiss').click();
      await page.getByTestId('version-mismatch-banner').waitFor({ state: 'detached' });
      assert.equal(await page.evaluate(() => sessionStorage.getItem('morvid:versionMismatchDismissed')), '1');
      await set({ schema: { mismatch: false, role: 'equal' } });
      await set({ schema: { mismatch: true, role: 'older' } });
      await page.getByTestId('version-mismatch-banner').waitFor();
      await set({ schema: { mismatch: false, role: 'equal' }, unarbitrated: false, noBackupHost: false, status: { batchProgress: { synced: 0, total: 0, collection: '' } } });

      // The hub card stopped (port typed in Arabic-Indic digits) and running, and the device list.
      const port = page.getByTestId('hub-port');
      await port.fill('');
      await port.pressSequentially('٤٢٤٣٩x');
      assert.equal(await port.inputValue(), '42439');
      await page.getByTestId('cards').screenshot({ path: join(shots, `${language}-hub-card-stopped.png`) });
      await check('hub card stopped', ['[data-testid="cards"]']);
      await set({ responses: { get_hub_status: { running: true, port: 4242, ip: '192.168.1.20', clientCount: 1, uptimeSeconds: 7500 } } });
      await page.evaluate(() => window.__screens.emit('hub-started', { message: 'Sync hub started' }));
      await page.waitForFunction(() => document.querySelector('[data-testid="hub-card"]')?.getAttribute('data-running') === 'true');
      assert.ok((await page.getByTestId('hub-uptime').textContent()).includes('2h 5m'));
      assert.equal((await page.getByTestId('hub-clients').textContent()).trim(), language === 'en' ? '1 device connected' : 'جهاز واحد متصل');
      await page.evaluate(() => window.__screens.emit('mdns-error', { error: 'multicast unavailable', context: 'advertising' }));
      await page.getByTestId('hub-mdns-warning').waitFor();
      const rows = page.getByTestId('device-row');
      assert.equal(await rows.count(), 3);
      assert.deepEqual(await rows.evaluateAll((els) => els.map((e) => [e.getAttribute('data-device-id'), e.getAttribute('data-online')])), [
        ['host-device', 'true'],
        ['this-device', 'true'],
        ['old-laptop', 'false'],
      ]);
      await page.getByTestId('cards').screenshot({ path: join(shots, `${language}-hub-card-running.png`) });
      assert.equal(await page.getByTestId('hub-no-lan-address').count(), 0);
      // A hub without a LAN address (its link is down) says so instead of showing none.
      await set({ responses: { get_hub_status: { running: true, port: 4242, ip: '', clientCount: 0, uptimeSeconds: 30 } } });
      await page.evaluate(() => window.__screens.emit('hub-started', { message: 'Sync hub started' }));
      await page.getByTestId('hub-no-lan-address').waitFor();
      await page.getByTestId('hub-card').screenshot({ path: join(shots, `${language}-hub-card-no-lan-address.png`) });
      await check('hub card without a LAN address', ['[data-testid="cards"]']);
      await set({ responses: { get_hub_status: { running: true, port: 4242, ip: '192.168.1.20', clientCount: 1, uptimeSeconds: 7500 } } });
      await page.evaluate(() => window.__screens.emit('hub-started', { message: 'Sync hub started' }));
      await page.getByTestId('hub-no-lan-address').waitFor({ state: 'detached' });
      await check('hub card running', ['[data-testid="cards"]']);
      await page.evaluate(() => window.__screens.emit('hub-stopped', {}));

      // A narrow window: the popover becomes a bottom sheet.
      await page.setViewportSize({ width: 420, height: 800 });
      await chip.click();
      await page.getByTestId('sync-popover').waitFor();
      await page.screenshot({ path: join(shots, `${language}-popover-narrow.png`) });
      await check('narrow popover', ['[data-testid="sync-popover"]']);
      await page.keyboard.press('Escape');
      assert.deepEqual(errors, []);
      await context.close();
    }
  } finally {
    server.close();
  }
};
