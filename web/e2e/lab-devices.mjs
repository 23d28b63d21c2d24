// Devices on separate lab hosts for browser tests (not a test file itself). Every device is its own
// morvid-node on its own host of the multi-host lab (native/tests/lab/lab.py: network namespaces on
// one bridge, 10.77.0.<host>/24), so the hub's LAN address, mDNS and UDP discovery, elections and a
// cut link behave as between the computers of a clinic. The browser stays in the test run's
// namespace, which holds the lab's bridge; each page reaches its own node's test bridge at
// ws://10.77.0.<host>:<port>/ (a relay on the lab host forwards to the bridge on the host's loopback).
//
//   const lab = await startLab({ hosts: 2 });
//   const a = await lab.startDevice(1);                  // { host, ip, url, token, dataHome, ... }
//   await page.addInitScript({ content: bridgeInitScript(a) });
//   await page.goto(await labBlankPageUrl());          // or any page served from loopback
//   await a.stop();  await lab.startDevice(1, { dataHome: a.dataHome });   // a restart, same data
//   lab.isolate(2); lab.reconnect(2);                    // cut and restore a host's link
//   await lab.close();
//
// With the sync fixture page: openLabSyncPage(browser, lab, host) opens a page of the clinic on a
// lab host (its own context, IndexedDB and node), labHubUrl(host) is the hub address of a host.
//
// Runs only inside the isolated network namespace of the test run (native/tests/netns-run), as root;
// one lab at a time per process (a lab left by a timed-out file is closed by the next startLab).
import { spawn } from 'node:child_process';
import { mkdtempSync, readlinkSync, rmSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { bridgeInitScript, morvidNodePath } from './bridge-node.mjs';
import { routeAnswerLines } from './json-lines.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const DRIVER = join(here, 'lab-devices-driver.py');
export const LAB_SUBNET = '10.77.0';
export const LAB_HUB_PORT = 4242;

export const labIp = (host) => `${LAB_SUBNET}.${host}`;
/** The hub base URL of the device on a lab host, as another device of the lab reaches it. */
export const labHubUrl = (host, port = LAB_HUB_PORT) => `http://${labIp(host)}:${port}`;

/** The lab's bridge is made in the current network namespace: never the machine's own. */
function assertIsolatedNamespace() {
  let own;
  let machine;
  try {
    own = readlinkSync('/proc/self/ns/net');
    machine = readlinkSync('/proc/1/ns/net');
  } catch {
    own = machine = null;
  }
  const isolated = own !== null ? own !== machine : process.env.MORVID_IN_NETNS === '1';
  if (!isolated) throw new Error('lab-devices: run inside native/tests/netns-run (the lab must not touch the real network)');
}

let liveLab = null;

/** Builds the lab; resolves once its hosts are up. */
export async function startLab({ hosts = 2, timeoutMs = 30_000, binary = morvidNodePath() } = {}) {
  assertIsolatedNamespace();
  if (liveLab) await liveLab.close();
  const child = spawn('unshare', ['--mount', '--propagation', 'private', '--', '/usr/bin/python3', DRIVER, String(hosts)], {
    env: { ...process.env, MORVID_LAB_OUTER: '1', MORVID_NODE: binary },
    stdio: ['pipe', 'pipe', 'pipe'],
  });
  let driverErr = '';
  child.stderr.on('data', (d) => (driverErr += d));
  const pending = new Map();
  const devices = new Map();
  let nextId = 1;
  let readyResolve;
  let readyReject;
  const ready = new Promise((res, rej) => {
    readyResolve = res;
    readyReject = rej;
  });
  const exited = new Promise((res) => child.once('exit', res));
  child.once('exit', (code) => {
    const err = new Error(`lab driver exited with ${code}: ${driverErr.slice(-2000)}`);
    readyReject(err);
    for (const { reject } of pending.values()) reject(err);
    pending.clear();
  });
  routeAnswerLines(child.stdout, pending, 'lab', (msg) => {
    if (msg.ready) return readyResolve(msg);
    if (msg.host !== undefined && !('id' in msg)) {
      const device = devices.get(msg.host);
      if (!device) return;
      if ('stdout' in msg) device.output.push(msg.stdout);
      if ('stderr' in msg) device.stderrLines.push(msg.stderr);
    }
  });
  const request = (op, fields, ms = timeoutMs) =>
    new Promise((resolve, reject) => {
      if (child.exitCode !== null || child.signalCode !== null) return reject(new Error(`lab: closed before ${op}`));
      const id = nextId++;
      const timer = setTimeout(() => {
        pending.delete(id);
        reject(new Error(`lab: no answer to ${op} within ${ms} ms`));
      }, ms);
      pending.set(id, {
        resolve: (v) => (clearTimeout(timer), resolve(v)),
        reject: (e) => (clearTimeout(timer), reject(e)),
      });
      child.stdin.write(JSON.stringify({ id, op, ...fields }) + '\n');
    });

  const timer = setTimeout(() => readyReject(new Error(`lab did not come up within ${timeoutMs} ms: ${driverErr}`)), timeoutMs);
  try {
    await ready;
  } catch (err) {
    child.kill('SIGKILL');
    throw err;
  } finally {
    clearTimeout(timer);
  }

  const ownedDataHomes = new Set();
  const lab = {
    hosts,
    ip: labIp,
    hubUrl: labHubUrl,
    /**
     * Starts the device (morvid-node serve --bridge) of a lab host. `args` are further serve options,
     * `env` adds to its environment, `dataHome` keeps an earlier device's data (a restart).
     */
    async startDevice(host, { args = [], env = {}, dataHome } = {}) {
      const home = dataHome ?? mkdtempSync(join(tmpdir(), `morvid-lab-h${host}-`));
      if (!dataHome) ownedDataHomes.add(home);
      const device = { host, ip: labIp(host), dataHome: home, output: [], stderrLines: [], running: true };
      devices.set(host, device);
      const answer = await request('start', { host, dataHome: home, args, env });
      Object.assign(device, {
        url: answer.bridge,
        token: answer.token,
        stderr: () => device.stderrLines.join('\n'),
        /** Ends the node as a closed program ends (its data folder stays until the lab closes). */
        stop: async () => {
          if (!device.running) return;
          device.running = false;
          await request('stop', { host });
        },
      });
      return device;
    },
    /** A process id inside the host's namespace (for nsenter --net=/proc/<pid>/ns/net). */
    namespacePid: async (host) => (await request('nspid', { host })).pid,
    isolate: (host) => request('isolate', { host }),
    reconnect: (host) => request('reconnect', { host }),
    async close() {
      if (liveLab === lab) liveLab = null;
      // The driver stops every node it started as it ends.
      for (const device of devices.values()) device.running = false;
      if (child.exitCode === null) {
        child.stdin.end();
        const kill = setTimeout(() => child.kill('SIGKILL'), 20_000);
        await exited;
        clearTimeout(kill);
      }
      for (const home of ownedDataHomes) rmSync(home, { recursive: true, force: true });
    },
  };
  liveLab = lab;
  return lab;
}

export { bridgeInitScript };

let blankPage = null;

/**
 * An empty page served from loopback, for pages that only call their device's commands (a page the
 * browser counts as public, such as about:blank, may not open the bridge's connection).
 */
export function labBlankPageUrl() {
  blankPage ??= new Promise((resolve) => {
    const server = createServer((_req, res) => {
      res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
      res.end('<!doctype html><title>lab device</title>');
    });
    server.listen(0, '127.0.0.1', () => {
      server.unref();
      resolve(`http://127.0.0.1:${server.address().port}/`);
    });
  });
  return blankPage;
}

/**
 * A page of the sync fixture (sync-fixture.mjs, openSyncPage) whose device runs on a lab host; pass
 * `context` to keep the page's IndexedDB across a restart of the device (`dataHome` keeps its node's).
 */
export async function openLabSyncPage(browser, lab, host, { language = 'en', dataHome, context, args = [], env = {} } = {}) {
  const { openSyncPage } = await import('./sync-fixture.mjs');
  const side = await openSyncPage(browser, { language, context, startNode: () => lab.startDevice(host, { dataHome, args, env }) });
  return { ...side, device: side.node, host };
}
