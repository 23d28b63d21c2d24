// A change made on one computer, seen on another: two pages (Chromium, or the desktop program's
// engine WebKitGTK with --webkit), each with its own morvid-node through the test bridge, one
// hosting the hub, both replicating with the application's engine and its monitors as the desktop
// runs them (poll tick every 10 s, change streams watched). Saves alternate between the two pages;
// each save's time is taken from just before the save on one page until the row is stored on the
// other (read every 10 ms). Printed beside it, in the same run:
//   - the same saves with the change watchers stopped: the 10 s poll alone (the peer: how the
//     desktop behaved before the hints);
//   - the floor: the save on its page alone plus one signed pull of the collection from the other
//     page (what a hint must at least cost: the write with its push, and the pull it triggers);
//   - the peak number of each node's connections to the hub while the saves ran (the hub holds at
//     most 32 connections and 16 event streams per address), and the machine's load.
// The hub and both nodes run in the namespace the command is started in; start it in one:
//   native/tests/netns-run node web/bench/sync-live.mjs [--saves 20] [--poll-saves 10] [--webkit]
import { execFileSync } from 'node:child_process';
import { cpus, loadavg } from 'node:os';
import { chromium } from 'playwright-core';
import { bridgeInitScript, startBridgeNode } from '../e2e/bridge-node.mjs';
import { openWebKitPage } from '../e2e/webkit-page.mjs';
import { CLINIC_ID, HUB_PORT, HUB_URL, PASSWORD, fixtureUrl } from '../e2e/sync-fixture.mjs';

function arg(name, fallback) {
  const i = process.argv.indexOf(name);
  return i >= 0 ? Number(process.argv[i + 1]) : fallback;
}

const SAVES = arg('--saves', 20);
const POLL_SAVES = arg('--poll-saves', 10);
const FLOOR_ROUNDS = arg('--floor-rounds', 20);
const WEBKIT = process.argv.includes('--webkit');
const ARRIVAL_LIMIT_MS = 30_000;

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const median = (xs) => quantile(xs, 0.5);
function quantile(xs, q) {
  const s = [...xs].sort((a, b) => a - b);
  if (s.length === 0) return NaN;
  const at = (s.length - 1) * q;
  const lo = Math.floor(at);
  const hi = Math.ceil(at);
  return s[lo] + (s[hi] - s[lo]) * (at - lo);
}
const ms = (x) => `${Math.round(x)} ms`;
const load = () => loadavg().map((l) => l.toFixed(2)).join(' ');

async function openPage(node, browser) {
  const initScript = bridgeInitScript(node);
  if (WEBKIT) return openWebKitPage({ url: await fixtureUrl(), initScript });
  const context = await browser.newContext();
  const page = await context.newPage();
  page.setDefaultTimeout(0);
  await page.addInitScript({ content: initScript });
  await page.goto(await fixtureUrl());
  return { evaluate: (fn, a) => page.evaluate(fn, a), close: () => context.close() };
}

async function device(browser) {
  const node = await startBridgeNode({ timeoutMs: 20_000 });
  const page = await openPage(node, browser);
  for (let tries = 0; (await page.evaluate(() => document.getElementById('state')?.textContent)) !== 'ready'; tries++) {
    if (tries > 600) throw new Error('the sync fixture page was not ready after 60 s');
    await sleep(100);
  }
  await page.evaluate((o) => window.__morvidSync.open(o), { password: PASSWORD, clinicId: CLINIC_ID });
  const call = (name, ...args) => page.evaluate(([n, a]) => window.__morvidSync[n](...a), [name, args]);
  const invoke = (cmd, args) => page.evaluate(([c, a]) => window.__MORVID__.invoke(c, a), [cmd, args]);
  return { node, page, call, invoke, pid: node.child.pid };
}

/** Established connections to the hub's port by process id (ss, in this namespace). */
function connectionsByPid() {
  let text = '';
  try {
    text = execFileSync('ss', ['-tnpH', 'state', 'established', `( dport = :${HUB_PORT} )`], { encoding: 'utf8' });
  } catch {
    return new Map();
  }
  const counts = new Map();
  for (const m of text.matchAll(/pid=(\d+)/g)) counts.set(Number(m[1]), (counts.get(Number(m[1])) ?? 0) + 1);
  return counts;
}

function sampleConnections(devices) {
  const peaks = new Map(devices.map((d) => [d.pid, 0]));
  const timer = setInterval(() => {
    const now = connectionsByPid();
    for (const d of devices) peaks.set(d.pid, Math.max(peaks.get(d.pid), now.get(d.pid) ?? 0));
  }, 100);
  return () => (clearInterval(timer), devices.map((d) => peaks.get(d.pid)));
}

let serial = 0;
/** One save on `from` and the time until `to` has stored it. */
async function saveAndSee(from, to) {
  const id = `live-${++serial}-${Date.now()}`;
  const doc = (await from.call('sample', 'patients', id)).doc;
  const started = performance.now();
  await from.call('insert', 'patients', doc);
  for (;;) {
    if ((await to.call('get', 'patients', id)) !== null) return performance.now() - started;
    if (performance.now() - started > ARRIVAL_LIMIT_MS) throw new Error(`patient ${id} did not arrive in ${ARRIVAL_LIMIT_MS} ms`);
    await sleep(10);
  }
}

const POLL_TICK_MS = 10_000;

async function run(label, pair, count) {
  const times = [];
  for (let i = 0; i < count; i++) {
    const [from, to] = i % 2 === 0 ? pair : [pair[1], pair[0]];
    times.push(await saveAndSee(from, to));
    // Each save at a moment drawn over the whole poll period: a save right after its arrival
    // would come just after a tick and wait for nearly all of the next one.
    await sleep(Math.random() * POLL_TICK_MS);
  }
  console.log(`  ${label}: median ${ms(median(times))}, p95 ${ms(quantile(times, 0.95))}, max ${ms(Math.max(...times))} (${count} saves)`);
  return times;
}

/** The floor: the save alone on its page, and one signed pull of the patients from the other page. */
async function floor(pair) {
  const saves = [];
  const pulls = [];
  for (let i = 0; i < FLOOR_ROUNDS; i++) {
    const [from, to] = i % 2 === 0 ? pair : [pair[1], pair[0]];
    const id = `floor-${i}-${Date.now()}`;
    const doc = (await from.call('sample', 'patients', id)).doc;
    let started = performance.now();
    await from.call('insert', 'patients', doc);
    saves.push(performance.now() - started);
    started = performance.now();
    await to.invoke('lan_sync_pull', { hubBaseUrl: HUB_URL, clinicId: CLINIC_ID, collection: 'patients', checkpointId: '', checkpointUpdatedAt: 0, limit: 10 });
    pulls.push(performance.now() - started);
    await sleep(100);
  }
  return { save: median(saves), pull: median(pulls) };
}

const browser = WEBKIT ? null : await chromium.launch({ executablePath: '/usr/bin/chromium', args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run'] });
const devices = [];
try {
  const loadAtStart = load();
  const host = await device(browser);
  devices.push(host);
  const joiner = await device(browser);
  devices.push(joiner);
  const status = await host.call('hostHub', HUB_PORT);
  if (status?.running !== true) throw new Error(`hub did not start: ${JSON.stringify(status)}`);
  for (const d of devices) await d.call('start', HUB_URL);
  for (let tries = 0; ; tries++) {
    const settled = await Promise.all(devices.map((d) => d.call('status').then((s) => s.pending === 0 && s.replicating)));
    if (settled.every(Boolean)) break;
    if (tries > 300) throw new Error('the pages did not settle');
    await sleep(100);
  }
  const engine = await host.page.evaluate(() => navigator.userAgent.match(/(Headless)?Chrome\/[\d.]+/)?.[0] ?? `WebKitGTK (${navigator.userAgent.match(/AppleWebKit\/[\d.]+/)?.[0]})`);
  console.log(`save on one page -> stored on the other, ${engine}, ${cpus().length} processors, load ${loadAtStart}`);

  const pair = [host, joiner];
  const stopSampling = sampleConnections(devices);
  const hinted = await run('with change streams (the desktop now)', pair, SAVES);
  const [hostPeak, joinerPeak] = stopSampling();
  const quiet = connectionsByPid();
  const base = await floor(pair);
  console.log(`  floor: save on its page ${ms(base.save)} + signed pull from the other page ${ms(base.pull)} = ${ms(base.save + base.pull)} (medians of ${FLOOR_ROUNDS})`);

  for (const d of devices) await d.invoke('lan_sync_watch_stop', {});
  const polled = await run('poll tick alone, streams stopped (the desktop before)', pair, POLL_SAVES);

  const m = median(hinted);
  console.log(`  ratios: median ${(m / (base.save + base.pull)).toFixed(1)}x the floor; the poll alone ${(median(polled) / m).toFixed(1)}x slower (median), ${(quantile(polled, 0.95) / quantile(hinted, 0.95)).toFixed(1)}x (p95)`);
  console.log(`  connections to the hub: host page's node peak ${hostPeak}, joiner's ${joinerPeak} while saving; ${quiet.get(host.pid) ?? 0} and ${quiet.get(joiner.pid) ?? 0} when quiet (streams + kept-alive)`);
  console.log(`  load at the end ${load()}`);
} finally {
  for (const d of devices) {
    await d.call('stopSync').catch(() => undefined);
    await d.page.close().catch(() => undefined);
    await d.node.stop();
  }
  await browser?.close();
}
