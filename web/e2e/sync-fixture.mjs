// Shared steps of the LAN sync browser tests (not a test file itself): a clinic of two pages, each
// with its own morvid-node (own data folder and device identity) through the test bridge, one of
// them hosting the hub on loopback. Both nodes run in the namespace of the test run.
import { readFile } from 'node:fs/promises';
import { createServer } from 'node:http';
import { extname, resolve, sep } from 'node:path';
import { bridgeInitScript, startBridgeNode } from './bridge-node.mjs';
import { buildFixture } from './fixtures/db-fixture.mjs';

export const CLINIC_ID = 'mv-E2E0-SYNC-TEST';
export const PASSWORD = 'e2e-sync-clinic-password';
export const HUB_PORT = 4242;
export const HUB_URL = `http://127.0.0.1:${HUB_PORT}`;

export function check(condition, message) {
  if (!condition) throw new Error(`sync e2e: ${message}`);
}

/** Polls fn until ok(value) or the deadline; throws with the last value. */
/**
 * The hub's digest of a collection, or a placeholder that matches nothing while the hub turns the
 * test's own fast polling away: a 429 (its per-address rate), or the plain 503 a connection over
 * its caps gets before any signing (every page of these tests comes from 127.0.0.1, and each
 * holds a change stream per collection), which the page reports as a missing response signature.
 */
export function hubDigestUnlessBusy(side, hubUrl, collection) {
  return side.call('hubDigest', hubUrl, collection).catch((err) => {
    const text = String(err?.message ?? err);
    if (/\b429\b/.test(text)) return { count: -1, digest: 'rate limited' };
    if (/missing response-signature header/.test(text)) return { count: -1, digest: 'busy' };
    throw err;
  });
}

export async function waitFor(label, fn, ok = Boolean, timeoutMs = 15_000) {
  const deadline = Date.now() + timeoutMs;
  let last;
  for (;;) {
    last = await fn();
    if (ok(last)) return last;
    if (Date.now() > deadline) throw new Error(`sync e2e: timed out waiting for ${label}; last ${JSON.stringify(last)?.slice(0, 500)}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

const TYPES = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css' };
let served = null;

// The fixture is served from a loopback address of its own: a page from an intercepted request
// counts as public to the browser, which then refuses its connection to the bridge on loopback.
async function serveFixture() {
  const outDir = await buildFixture('sync-vite.config.ts');
  const server = createServer(async (req, res) => {
    const path = new URL(req.url ?? '/', 'http://x').pathname.replace(/^\/__sync-fixture\//, '');
    const file = resolve(outDir, path);
    try {
      if (!file.startsWith(outDir + sep)) throw new Error('outside');
      const body = await readFile(file);
      res.writeHead(200, { 'Content-Type': TYPES[extname(file)] ?? 'application/octet-stream' });
      res.end(body);
    } catch {
      res.writeHead(404);
      res.end();
    }
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  server.unref();
  return `http://127.0.0.1:${server.address().port}/__sync-fixture/sync-page.html`;
}

/** The URL of the sync fixture page (built and served once per process). */
export function fixtureUrl() {
  served ??= serveFixture();
  return served;
}

// Built while a test file is imported, before its time budget starts: on a loaded machine the
// build alone can take most of a file's budget.
await fixtureUrl();

// Nodes of pages not closed yet. A file that ran out of time leaves its nodes (and the hub's port)
// behind; the next file's clinic stops them first.
const liveNodes = new Set();

/**
 * One page of the clinic: its own browser context and morvid-node. `startNode` starts the page's
 * node instead (the lab's devices, lab-devices.mjs); a given `context` is kept at close (the page's
 * IndexedDB survives a restart of its device).
 */
export async function openSyncPage(browser, { language = 'en', startNode = startBridgeNode, context: keptContext } = {}) {
  const url = await fixtureUrl();
  const node = await startNode();
  liveNodes.add(node);
  const context = keptContext ?? (await browser.newContext());
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (err) => errors.push(err.message));
  await page.addInitScript({ content: bridgeInitScript(node) });
  await page.goto(url);
  await page.waitForFunction(() => document.getElementById('state')?.textContent === 'ready');
  const deviceId = await page.evaluate((o) => window.__morvidSync.open(o), { password: PASSWORD, clinicId: CLINIC_ID, language });
  const call = (name, ...args) => page.evaluate(([n, a]) => window.__morvidSync[n](...a), [name, args]);
  const close = async () => {
    await call('stopSync').catch(() => undefined);
    await (keptContext ? page.close() : context.close()).catch(() => undefined);
    await node.stop();
    liveNodes.delete(node);
  };
  return { page, node, context, url, deviceId, call, errors, close };
}

/** The host (its hub on loopback) and a second device, both replicating, the poll tick every second. */
export async function openClinicPair(browser, options = {}) {
  await Promise.all([...liveNodes].map((node) => node.stop().then(() => liveNodes.delete(node))));
  const host = await openSyncPage(browser, options);
  const status = await host.call('hostHub', HUB_PORT);
  check(status?.running === true, `hub did not start: ${JSON.stringify(status)}`);
  const joiner = await openSyncPage(browser, options);
  for (const side of [host, joiner]) {
    const started = await side.call('start', HUB_URL);
    check(started.replicating && started.state === 'syncing', `start: ${JSON.stringify(started)}`);
    await side.call('startPollDriver', 1000);
  }
  return { host, joiner };
}

export const phase = (label, started) => process.env.MORVID_E2E_VERBOSE && console.log(`     ${label}: ${Date.now() - started} ms`);

/** Waits until both pages and the hub hold the same documents of every collection, nothing pending. */
export async function expectConverged(host, joiner) {
  const started = Date.now();
  const sides = [host, joiner];
  const collections = await host.call('replicatedCollections');
  await waitFor(
    'both pages and the hub to hold the same documents',
    async () => {
      const rows = [];
      for (const collection of collections) {
        const hub = await hubDigestUnlessBusy(host, HUB_URL, collection);
        const local = await Promise.all(sides.map((s) => s.call('localDigest', collection)));
        rows.push({ collection, hub, local });
      }
      if (process.env.MORVID_E2E_VERBOSE) {
        const off = rows.filter(({ hub, local }) => !local.every((l) => l.count === hub.count && l.digest === hub.digest));
        console.log(`     ${Date.now() - started} ms: ${off.map((r) => `${r.collection} hub ${r.hub.count} pages ${r.local.map((l) => l.count)}`).join(', ')}`);
      }
      return rows;
    },
    (rows) => rows.every(({ hub, local }) => local.every((l) => l.count === hub.count && l.digest === hub.digest)),
    45_000,
  );
  for (const side of sides) {
    const status = await side.call('status');
    check(status.pending === 0, `pending count ${status.pending} after convergence`);
    check((await side.call('conflicts')).length === 0, 'a restart left review entries');
  }
  phase('converged', started);
}
