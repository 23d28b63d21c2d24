// Shared steps of the pairing browser tests (not a test file itself): a host device whose node
// holds the clinic's data page (hub, replication, sample patients) and the administrator's app page
// that answers pairing requests, and joiner pages of the built app on nodes of their own.
import { createHash } from 'node:crypto';
import { createConnection, createServer } from 'node:net';
import { join } from 'node:path';
import { bridgeInitScript, startBridgeNode } from './bridge-node.mjs';
import { CLINIC_ID, check, fixtureUrl, PASSWORD, waitFor } from './sync-fixture.mjs';

export { CLINIC_ID, PASSWORD, check, waitFor };

export const READY_STORAGE = {
  morvid_privacy_consent: 'true',
  morvid_error_reporting_consent: 'false',
  morvid_onboarding_completed: 'true',
};
// The hub answers cross-origin requests only from the desktop's own origins; a page of the test
// server reaches it from "http://morvid.localhost" (Chromium resolves *.localhost to loopback),
// relayed on port 80 of the test's namespace to the test server.
export const APP_ORIGIN = 'http://morvid.localhost';
let relay = null;

/** The app's address at the desktop's web origin (the relay starts once per process). */
export function appUrl(baseUrl) {
  relay ??= new Promise((resolve, reject) => {
    const target = Number(new URL(baseUrl).port);
    const server = createServer((socket) => {
      const upstream = createConnection(target, '127.0.0.1');
      socket.pipe(upstream).pipe(socket);
      const end = () => (socket.destroy(), upstream.destroy());
      socket.on('error', end);
      upstream.on('error', end);
    });
    server.once('error', reject);
    server.listen(80, '127.0.0.1', () => (server.unref(), resolve(APP_ORIGIN)));
  });
  return relay;
}

export const PATIENT_NAMES = ['سلمى الحلبي', 'Omar Haddad', 'نور الشامي'];
export const DEVICE_PASSWORD = 'joiner-device-pass';

function seedStorage(context, storage) {
  return context.addInitScript((entries) => {
    try {
      if (sessionStorage.getItem('__e2e_seeded') === '1') return;
      sessionStorage.setItem('__e2e_seeded', '1');
      for (const [key, value] of Object.entries(entries)) localStorage.setItem(key, value);
    } catch {
      // Documents without storage (blank frames) have nothing to seed.
    }
  }, storage);
}

/** A browser context whose pages reach the node's bridge, with console problems collected. */
export async function bridgedContext(browser, node, storage) {
  const context = await browser.newContext();
  await context.addInitScript({ content: bridgeInitScript(node) });
  await seedStorage(context, storage);
  const problems = [];
  context.on('page', (page) => {
    page.on('pageerror', (err) => problems.push(`pageerror: ${err.message}`));
  });
  return { context, problems };
}

/** The administrator's app on the host: a clinic database left without set-up record, recovered. */
async function openAdminApp(browser, baseUrl, node, language, password) {
  baseUrl = await appUrl(baseUrl);
  const { context, problems } = await bridgedContext(browser, node, { ...READY_STORAGE, 'morvid-language': language });
  const page = await context.newPage();
  // Time flows as usual; a test may jump ahead to bring the lock screen down.
  await page.clock.install();
  await page.route('**/__e2e_seed__', (route) => route.fulfill({ contentType: 'text/html', body: '<!doctype html><title>seed</title>' }));
  await page.goto(baseUrl + '/__e2e_seed__');
  // A clinic database without set-up record, and the clinic id the recovered record keeps.
  await page.evaluate(
    (clinicId) =>
      Promise.all([
        new Promise((resolve, reject) => {
          const open = indexedDB.open('morvid_clinic', 1);
          open.onsuccess = () => (open.result.close(), resolve());
          open.onerror = () => reject(open.error);
        }),
        new Promise((resolve, reject) => {
          const open = indexedDB.open('morvid_bootstrap', 2);
          open.onupgradeneeded = () => {
            open.result.createObjectStore('config');
            open.result.createObjectStore('backfill_state');
          };
          open.onsuccess = () => {
            const tx = open.result.transaction('config', 'readwrite');
            tx.objectStore('config').put({ clinicId }, 'bootstrap');
            tx.oncomplete = () => (open.result.close(), resolve());
            tx.onerror = () => reject(tx.error);
          };
          open.onerror = () => reject(open.error);
        }),
      ]),
    CLINIC_ID,
  );
  await page.unroute('**/__e2e_seed__');
  await page.goto(baseUrl);
  await page.getByTestId('orphan-form').waitFor({ timeout: 30_000 });
  await page.getByTestId('password-input').fill(password);
  await page.getByTestId('password-submit').click();
  await page.getByTestId('recovery-confirm').check({ timeout: 30_000 });
  await page.getByTestId('recovery-continue').click();
  await page.getByTestId('app-main').waitFor({ timeout: 30_000 });
  return { page, context, problems };
}

/**
 * The host: its node (on a lab host, give its hub address as hubUrl), the administrator's app page
 * of the clinic (opened first: the data page's certificate, issued after it, is the one the node
 * keeps; adminPassword other than the clinic's makes it a device whose keyHash the hub does not
 * match) and the data page hosting the hub on `port` with the sample patients replicated into it.
 */
export async function openHost(browser, baseUrl, { port = 4242, language = 'en', nodeArgs = [], node: given, hubUrl: lanHubUrl, adminPassword = PASSWORD } = {}) {
  const t = Date.now();
  const mark = (label) => process.env.MORVID_E2E_VERBOSE && console.log(`     host ${label}: ${Date.now() - t} ms`);
  const node = given ?? (await startBridgeNode({ args: nodeArgs }));
  mark('node');
  const admin = await openAdminApp(browser, baseUrl, node, language, adminPassword);
  mark('admin app');
  const dataContext = await browser.newContext();
  await dataContext.addInitScript({ content: bridgeInitScript(node) });
  const data = await dataContext.newPage();
  await data.goto(await fixtureUrl());
  await data.waitForFunction(() => document.getElementById('state')?.textContent === 'ready');
  const deviceId = await data.evaluate((o) => window.__morvidSync.open(o), { password: PASSWORD, clinicId: CLINIC_ID, language });
  const call = (name, ...args) => data.evaluate(([n, a]) => window.__morvidSync[n](...a), [name, args]);
  mark('data page');
  const status = await call('hostHub', port);
  check(status?.running === true, `hub did not start: ${JSON.stringify(status)}`);
  const hubUrl = lanHubUrl ?? `http://127.0.0.1:${port}`;
  await call('start', hubUrl);
  for (const [i, fullName] of PATIENT_NAMES.entries()) {
    const { doc } = await call('sample', 'patients', `pair-patient-${i}`);
    await call('insert', 'patients', { ...doc, fullName });
  }
  mark('hub and replication');
  await waitFor('the sample patients on the hub', () => call('hubDigest', hubUrl, 'patients'), (d) => d.count >= PATIENT_NAMES.length, 30_000);
  mark('patients on the hub');
  const pin = () => admin.page.evaluate(() => window.__MORVID__.invoke('get_pairing_pin'));
  const close = async () => {
    await call('stopSync').catch(() => undefined);
    await call('stopHub').catch(() => undefined);
    await dataContext.close().catch(() => undefined);
    await admin.context.close().catch(() => undefined);
    if (!given) await node.stop();
  };
  return { node, admin, data, call, deviceId, pin, hubUrl, close };
}

/** A new device's first launch: the built app on a fresh node, nothing set up. */
export async function openJoiner(browser, baseUrl, { language = 'en', node: given, clock = false } = {}) {
  baseUrl = await appUrl(baseUrl);
  const node = given ?? (await startBridgeNode());
  const { context, problems } = await bridgedContext(browser, node, { ...READY_STORAGE, 'morvid-language': language });
  const page = await context.newPage();
  if (clock) await page.clock.install();
  await page.goto(baseUrl);
  const close = async () => {
    await context.close().catch(() => undefined);
    if (!given) await node.stop();
  };
  return { node, page, context, problems, close };
}

/**
 * From the first-launch choice to the join form: 'hub' for the found hub's form (the fork's one
 * hub, or a search that found one), 'manual' for the failed search's view, whose manual panel
 * fillManual opens. A lab left behind by an earlier file of the run may let discovery work here.
 */
export async function openJoinForm(page) {
  const fork = page.locator('[data-testid="first-launch-one"], [data-testid="first-launch-none"], [data-testid="first-launch-many"]');
  await fork.first().waitFor({ timeout: 30_000 });
  const state = await fork.first().getAttribute('data-testid');
  if (state === 'first-launch-one') {
    await page.getByTestId('fork-join-found').click();
    await page.getByTestId('join-idle').waitFor();
    return 'hub';
  }
  if (state === 'first-launch-none') await page.getByTestId('fork-join').click();
  else await page.getByTestId('first-launch-many').getByRole('button').nth(1).click();
  const view = page.locator('[data-testid="join-failed"], [data-testid="join-found"]');
  await view.first().waitFor({ timeout: 45_000 });
  return (await view.first().getAttribute('data-testid')) === 'join-failed' ? 'manual' : 'hub';
}

/** The join form filled in manually (address, port, clinic id) or from a pasted link. */
export async function fillManual(page, { ip, port, pin, clinicId, link }) {
  await page.getByTestId('join-manual').click();
  if (link) await page.getByTestId('join-link').fill(link);
  else {
    await page.getByTestId('join-ip').fill(ip);
    await page.getByTestId('join-port').fill(String(port));
    await page.getByTestId('join-clinic-id').fill(clinicId);
    await page.getByTestId('join-pin').fill(pin);
  }
}

/** The bootstrap record and the remembered hubs of a page. */
export function joinedState(page) {
  return page.evaluate(async () => {
    const record = await new Promise((resolve, reject) => {
      const open = indexedDB.open('morvid_bootstrap');
      open.onerror = () => reject(open.error);
      open.onsuccess = () => {
        const db = open.result;
        const get = db.transaction('config', 'readonly').objectStore('config').get('bootstrap');
        get.onsuccess = () => (db.close(), resolve(get.result ?? null));
        get.onerror = () => reject(get.error);
      };
    });
    return {
      record,
      hubs: JSON.parse(localStorage.getItem('morvid:lan-host-v2') ?? '{}'),
      lastHub: localStorage.getItem('morvid:lan-host'),
    };
  });
}

export const shot = (page, artifactsDir, name) => page.screenshot({ path: join(artifactsDir, `pairing-${name}.png`), fullPage: true });

function sha256Hex(text) {
  return createHash('sha256').update(text, 'utf8').digest('hex');
}

/** The joiner reaches the app with the clinic's records and the pairing saved. */
export async function expectJoined(joiner, host, deviceName) {
  const { page } = joiner;
  await page.getByTestId('app-main').waitFor({ timeout: 60_000 });
  const { record, hubs, lastHub } = await joinedState(page);
  check(record?.isSetUp === true && record.joinedDevice === true, `record not joined: ${JSON.stringify(record)}`);
  check(record.clinicId === CLINIC_ID, `clinic id ${record.clinicId}`);
  check(record.keyHash === sha256Hex(PASSWORD), 'keyHash is not the hash of the clinic password');
  check(typeof record.encryptedDbPassword === 'string' && record.encryptedDbPassword.length > 40, 'no wrapped password');
  const saved = Object.values(hubs);
  check(saved.length === 1 && saved[0].clinicId === CLINIC_ID && saved[0].port === Number(new URL(host.hubUrl).port) && saved[0].ip === new URL(host.hubUrl).hostname, `hub entry ${JSON.stringify(hubs)}`);
  check(lastHub === host.hubUrl, `last hub ${lastHub}`);
  await page.evaluate(() => history.pushState(null, '', '/patients'));
  await page.evaluate(() => dispatchEvent(new PopStateEvent('popstate')));
  for (const name of PATIENT_NAMES) await page.getByText(name).first().waitFor({ timeout: 30_000 });
  // The host's roster learns the device (once it holds the hand-over, pairing-joined on the admin's
  // app and the joiner's own row, replicated to the hub).
  await waitFor(
    'the joiner in the hub roster',
    () => host.call('hubDigest', host.hubUrl, 'devices'),
    (d) => d.count >= 1,
    30_000,
  );
  return deviceName;
}

export async function approveOnHost(host, artifactsDir, screenshot) {
  const card = host.admin.page.getByTestId('approve-gate-card');
  await card.waitFor({ timeout: 30_000 });
  if (screenshot) await shot(host.admin.page, artifactsDir, screenshot);
  await host.admin.page.getByTestId('pairing-approve').click();
  await card.waitFor({ state: 'detached', timeout: 15_000 });
}

/**
 * Another request while a card is open waits for a card of its own: the start and the key proof
 * (the host is asked only once the proof checked). The status of the first step that was not 200,
 * or 200.
 */
export async function requestFromPage(page, hubUrl, pin) {
  return page.evaluate(
    async ([p, clinicId, hub]) => {
      const invoke = window.__MORVID__.invoke;
      const post = (path, body) =>
        fetch(hub + path, {
          method: 'POST',
          headers: { 'Content-Type': 'application/json', 'X-Morvid-ClinicId': clinicId },
          body: JSON.stringify(body),
        });
      const start = await invoke('pairing_start_join', { pin: p });
      const key = await invoke('device_public_key');
      const reply = await post('/pair/start', { msg_a: start.msg_a_hex, device_id: 'second-request', device_name: 'جهاز ثانٍ', device_pubkey: key });
      if (reply.status !== 200) return reply.status;
      const { session_id, msg_b } = await reply.json();
      await invoke('pairing_derive_session', { sessionToken: start.session_token, msgBHex: msg_b });
      const { proof } = await invoke('pairing_session_proof', { sessionToken: start.session_token, sessionId: session_id });
      return (await post('/pair/prove', { session_id, proof })).status;
    },
    [pin, CLINIC_ID, hubUrl],
  );
}

