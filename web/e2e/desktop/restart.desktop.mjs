// Restart after an update on the real program, twice: the program leaves
// its event loop, runs the ordinary exit clean-up (hub stopped, sockets closed, log flushed) and
// only then becomes the new image, under the same process id. After each restart there is one
// program process and one hub, the new image holds no socket or pipe of the old one (compared by
// their kernel identity) and every descriptor past the standard three is close-on-exec. Last,
// SIGTERM (a session logout) ends it through the same clean-up: exit code 0, the hub's port free.
//
// The program is launched by this suite, not by the driver: with WEBKIT_INSPECTOR_SERVER set its
// view listens for automation, which the exec keeps (same command line, same environment), so a
// driver started with --target reaches each image in turn.

import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { readFileSync, readdirSync, readlinkSync } from 'node:fs';
import { createServer } from 'node:net';
import { createClinic, T, tid, unlockWithPassword } from './steps.mjs';
import { Session, sleep, waitFor } from './webdriver.mjs';

const PASSWORD = 'clinic-pass-2024';
const HUB_PORT = 4242;
const O_CLOEXEC = 0o2000000;

function freePort() {
  return new Promise((resolve) => {
    const server = createServer();
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

/** WebKitWebDriver attached to a program already running with its inspector at `target`. */
async function attachDriver(env, target) {
  const port = await freePort();
  const proc = spawn('WebKitWebDriver', [`--port=${port}`, '--host=127.0.0.1', `--target=${target}`], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  let output = '';
  proc.stdout.on('data', (d) => (output += d));
  proc.stderr.on('data', (d) => (output += d));
  const url = `http://127.0.0.1:${port}`;
  await waitFor(
    async () => {
      if (proc.exitCode !== null) throw new Error(`WebKitWebDriver ended: ${output.trim()}`);
      return (await fetch(`${url}/status`).catch(() => null))?.ok;
    },
    { timeout: 15_000, what: 'WebKitWebDriver to listen' },
  );
  const driver = {
    url,
    async stop() {
      if (proc.exitCode === null) {
        proc.kill('SIGTERM');
        await Promise.race([new Promise((r) => proc.once('exit', r)), sleep(5000)]);
      }
    },
  };
  const session = await waitFor(
    async () => {
      const res = await fetch(`${url}/session`, {
        method: 'POST',
        body: JSON.stringify({ capabilities: { alwaysMatch: {} } }),
        headers: { 'content-type': 'application/json' },
      });
      const json = await res.json();
      return res.ok ? new Session(url, json.value.sessionId) : null;
    },
    { timeout: 30_000, what: 'a session with the running program' },
  );
  return { driver, session };
}

/** The process's descriptors: number → what it points at, and the descriptor's open flags. */
function descriptors(pid) {
  const out = new Map();
  for (const fd of readdirSync(`/proc/${pid}/fd`)) {
    try {
      const target = readlinkSync(`/proc/${pid}/fd/${fd}`);
      const info = readFileSync(`/proc/${pid}/fdinfo/${fd}`, 'utf8');
      const flags = parseInt(/flags:\s*(\d+)/.exec(info)[1], 8);
      const ino = /ino:\s*(\d+)/.exec(info)?.[1] ?? '';
      out.set(Number(fd), { target, flags, id: `${target}#${ino}` });
    } catch {
      // closed while listed
    }
  }
  return out;
}

/**
 * Kernel objects only an inherited descriptor could carry over, each named by its own inode (a
 * socket, a pipe); anonymous files share one inode, so for them the close-on-exec check speaks.
 */
const kernelObject = (target) => /^(socket|pipe):/.test(target);
/**
 * Files the web engine and its libraries open without the flag (WebKit's memory-pressure monitor
 * reads /proc and the cgroup files, a random source): not the program's own; the restart marks
 * every descriptor close-on-exec before the exec, so they do not reach the next image either.
 */
const engineFile = (target) => /^\/(proc|sys)\//.test(target) || target === '/dev/urandom';
/** The standard three come from the launcher and stay across an exec by design. */
const own = ([fd]) => fd > 2;

/**
 * The program's live processes of this data folder (the window process; WebKit's helpers are
 * other programs). Other suites, and other checkouts on the machine, run the same binary.
 */
function programProcesses(bin, dataHome) {
  const pids = [];
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, 'utf8');
      const state = stat.slice(stat.lastIndexOf(')') + 2, stat.lastIndexOf(')') + 3);
      if (state === 'Z' || readlinkSync(`/proc/${entry}/exe`) !== bin) continue;
      const environ = readFileSync(`/proc/${entry}/environ`, 'utf8').split('\0');
      if (environ.includes(`XDG_DATA_HOME=${dataHome}`)) pids.push(Number(entry));
    } catch {
      // gone, or not ours to read
    }
  }
  return pids;
}

/** Which socket an inode is: its line in the kernel's socket tables, for a failure's message. */
function socketTableLine(target) {
  const inode = /^socket:\[(\d+)\]$/.exec(target)?.[1];
  if (!inode) return target;
  for (const table of ['tcp', 'tcp6', 'udp', 'udp6', 'unix', 'netlink']) {
    try {
      for (const line of readFileSync(`/proc/net/${table}`, 'utf8').split('\n').slice(1)) {
        if (line.trim().split(/\s+/).includes(inode)) return `${target} ${table}: ${line.trim()}`;
      }
    } catch {
      // table absent
    }
  }
  return target;
}

/** Inodes of the sockets listening on the hub's port (IPv4 and IPv6). */
function hubListeners() {
  const inodes = [];
  for (const table of ['/proc/net/tcp', '/proc/net/tcp6']) {
    let text = '';
    try {
      text = readFileSync(table, 'utf8');
    } catch {
      continue;
    }
    for (const line of text.split('\n').slice(1)) {
      const cols = line.trim().split(/\s+/);
      if (cols.length < 10) continue;
      const port = parseInt(cols[1].split(':')[1], 16);
      if (port === HUB_PORT && cols[3] === '0A') inodes.push(cols[9]);
    }
  }
  return inodes;
}

async function waitHub(pid) {
  return waitFor(
    () => {
      const listening = hubListeners();
      if (listening.length !== 1) return null;
      const mine = [...descriptors(pid).values()].some((d) => d.target === `socket:[${listening[0]}]`);
      return mine ? listening[0] : null;
    },
    { timeout: 60_000, what: 'one hub, listening in the program' },
  );
}

async function restart(session) {
  // The hosting intent (local storage) reaches the disk a moment after it is set; the new image
  // finds it there and starts the hub again.
  await waitFor(() => session.execute('return Object.keys(localStorage).some((k) => k.startsWith("morvid:hosting-intent:"));'), { timeout: T, what: 'the hosting intent' });
  await sleep(3000);
  // The call is answered first; the restart follows. The session ends with the old image.
  await session.evaluate('return window.__MORVID__.invoke("restart_after_update");').catch(() => undefined);
}

export default async function restartSuite(ctx) {
  const env = { ...ctx.folderEnv(ctx.folder) };
  const inspector = `127.0.0.1:${await freePort()}`;
  const program = spawn(ctx.bin, ['--automation'], { env: { ...env, WEBKIT_INSPECTOR_SERVER: inspector }, stdio: ['ignore', 'pipe', 'pipe'] });
  let log = '';
  program.stdout.on('data', (d) => (log += d));
  program.stderr.on('data', (d) => (log += d));
  const ended = new Promise((resolve) => program.once('exit', (code, signal) => resolve({ code, signal })));
  const pid = program.pid;
  let attached;
  try {
    attached = await attachDriver(env, inspector);
    let s = attached.session;
    await s.waitFor(tid('fork-new'), 60_000);
    await createClinic(s, PASSWORD);
    let hub = await waitHub(pid);
    let before = descriptors(pid);

    for (let round = 1; round <= 2; round += 1) {
      await restart(s);
      await attached.driver.stop();
      // The same process, a new image: its command line is read again, its view listens anew.
      attached = await attachDriver(env, inspector);
      s = attached.session;
      await s.waitFor(tid('password-input'), 60_000);
      await unlockWithPassword(s, PASSWORD);
      await s.waitFor(tid('page-dashboard'), 60_000);
      const newHub = await waitHub(pid);
      assert.notEqual(newHub, hub, `round ${round}: the hub's listening socket is a new one`);
      assert.deepEqual(programProcesses(ctx.bin, env.XDG_DATA_HOME), [pid], `round ${round}: one program process`);
      const after = descriptors(pid);
      const old = new Set([...before.entries()].filter(own).map(([, d]) => d).filter((d) => kernelObject(d.target)).map((d) => d.id));
      const leaked = [...after.entries()].filter(own).filter(([, d]) => old.has(d.id));
      assert.deepEqual(leaked, [], `round ${round}: descriptors of the old image in the new one`);
      const inheritable = [...after.entries()].filter(([fd, d]) => fd > 2 && (d.flags & O_CLOEXEC) === 0 && !engineFile(d.target));
      assert.deepEqual(inheritable.map(([fd, d]) => `${fd} ${socketTableLine(d.target)}`), [], `round ${round}: descriptors without close-on-exec`);
      hub = newHub;
      before = after;
    }
    assert.match(log + readFileSync(ctx.logFile, 'utf8'), /restart-after-install/);

    // A session logout: SIGTERM ends the program through the ordinary clean-up.
    await attached.driver.stop();
    attached = null;
    process.kill(pid, 'SIGTERM');
    const end = await Promise.race([ended, sleep(20_000).then(() => null)]);
    assert.ok(end, 'the program ended within 20 s of SIGTERM');
    assert.deepEqual(end, { code: 0, signal: null });
    assert.deepEqual(hubListeners(), [], "the hub's port is free");
    assert.match(readFileSync(ctx.logFile, 'utf8'), /ending on a termination signal/);
  } finally {
    if (attached) await attached.driver.stop();
    if (program.exitCode === null && program.signalCode === null) {
      program.kill('SIGKILL');
      await ended;
    }
  }
}
