// A small W3C WebDriver client for the desktop program, driven through Debian's WebKitWebDriver.
// Plain HTTP: the few commands the desktop suites need, each wait polling with a deadline.

import { spawn } from 'node:child_process';
import { readdirSync, readFileSync } from 'node:fs';
import { createConnection, createServer } from 'node:net';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));

const ELEMENT = 'element-6066-11e4-a52e-4f735466cecf';

export function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

async function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

/** Polls `probe` until it returns a truthy value; the last error (if any) goes into the failure. */
export async function waitFor(probe, { timeout = 20_000, interval = 150, what = 'a condition' } = {}) {
  const deadline = Date.now() + timeout;
  let lastError = null;
  for (;;) {
    try {
      const value = await probe();
      if (value) return value;
      lastError = null;
    } catch (err) {
      lastError = err;
    }
    if (Date.now() > deadline) {
      throw new Error(`timed out after ${timeout} ms waiting for ${what}${lastError ? `: ${lastError.message}` : ''}`);
    }
    await sleep(interval);
  }
}

/**
 * The live program processes that use this data folder. A program that was just told to quit
 * still holds its single-instance lock while it cleans up; one launched meanwhile would hand its
 * launch to the quitting one and end.
 */
function programsOfDataFolder(dataHome) {
  const pids = [];
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, 'utf8');
      if (!stat.slice(stat.indexOf('(') + 1, stat.lastIndexOf(')')).startsWith('morvid')) continue;
      if (stat.slice(stat.lastIndexOf(')') + 2, stat.lastIndexOf(')') + 3) === 'Z') continue;
      if (readFileSync(`/proc/${entry}/environ`, 'utf8').split('\0').includes(`XDG_DATA_HOME=${dataHome}`)) pids.push(Number(entry));
    } catch {
      // gone, or not ours to read
    }
  }
  return pids;
}

/**
 * WebKitWebDriver on a free loopback port; `env` reaches the program it launches. With `netnsPid`
 * the driver and its program run in the network namespace of that process (a lab host) with a
 * session bus of their own; the test reaches that driver through a Unix socket (ns-relay.mjs), so a
 * cut lab link does not cut the test off from the program.
 */
export async function startDriver(env = process.env, { netnsPid, socketDir } = {}) {
  const port = netnsPid ? 4444 : await freePort();
  const driverArgv = ['WebKitWebDriver', `--port=${port}`, '--host=127.0.0.1'];
  const inNamespace = (argv) => ['nsenter', `--net=/proc/${netnsPid}/ns/net`, ...argv];
  const [command, ...args] = netnsPid ? inNamespace(['dbus-run-session', '--', ...driverArgv]) : driverArgv;
  // A process group of its own: stopping it ends the session bus and the driver with it.
  const proc = spawn(command, args, { env, stdio: ['ignore', 'pipe', 'pipe'], detached: Boolean(netnsPid) });
  let output = '';
  proc.stdout.on('data', (d) => (output += d));
  proc.stderr.on('data', (d) => (output += d));
  const ends = [];
  let url = `http://127.0.0.1:${port}`;
  if (netnsPid) {
    const socketPath = join(socketDir, `webdriver-${netnsPid}.sock`);
    const [relayCommand, ...relayArgs] = inNamespace([process.execPath, join(here, 'ns-relay.mjs'), socketPath, String(port)]);
    const relay = spawn(relayCommand, relayArgs, { stdio: ['ignore', 'pipe', 'inherit'] });
    await new Promise((resolve, reject) => {
      relay.stdout.once('data', resolve);
      relay.once('exit', (code) => reject(new Error(`the WebDriver relay ended with ${code}`)));
    });
    const front = createServer((client) => {
      const upstream = createConnection({ path: socketPath });
      client.pipe(upstream).pipe(client);
      const close = () => (client.destroy(), upstream.destroy());
      client.on('error', close);
      upstream.on('error', close);
    });
    await new Promise((resolve) => front.listen(0, '127.0.0.1', resolve));
    url = `http://127.0.0.1:${front.address().port}`;
    ends.push(() => front.close(), () => relay.kill('SIGTERM'));
  }
  await waitFor(
    async () => {
      if (proc.exitCode !== null) throw new Error(`WebKitWebDriver ended: ${output.trim()}`);
      const res = await fetch(`${url}/status`);
      return res.ok;
    },
    { timeout: 15_000, what: 'WebKitWebDriver to listen' },
  );
  return {
    url,
    /** The driver's process id: the program it launches runs beneath it (memory figures). */
    pid: proc.pid,
    dataHome: env.XDG_DATA_HOME,
    output: () => output,
    async stop() {
      if (proc.exitCode === null) {
        if (netnsPid) process.kill(-proc.pid, 'SIGTERM');
        else proc.kill('SIGTERM');
        await Promise.race([new Promise((r) => proc.once('exit', r)), sleep(5000)]);
      }
      for (const end of ends) end();
    },
  };
}

class WebDriverError extends Error {
  constructor(command, status, value) {
    super(`${command}: ${value?.error ?? status} ${value?.message ?? ''}`.trim());
    this.code = value?.error;
  }
}

export class Session {
  constructor(driverUrl, id) {
    this.base = `${driverUrl}/session/${id}`;
  }

  /** A session that launches `binary` with the automation flag (the program refuses automation otherwise). */
  static async start(driver, binary, args = []) {
    if (driver.dataHome) {
      await waitFor(() => programsOfDataFolder(driver.dataHome).length === 0, { timeout: 60_000, what: 'the previous program of this data folder to end' });
    }
    const body = {
      capabilities: {
        alwaysMatch: {
          'webkitgtk:browserOptions': { binary, args: ['--automation', ...args] },
        },
      },
    };
    // The driver may close the kept-alive connection of the last session just as this one asks
    // (fetch does not retry a POST): asked again, on a fresh connection. A driver just started on a
    // loaded machine took more than 20 s to listen: a minute is given.
    const res = await waitFor(
      () =>
        fetch(`${driver.url}/session`, { method: 'POST', body: JSON.stringify(body), headers: { 'content-type': 'application/json' } }).catch((err) => {
          throw new Error(`${err.message}: ${err.cause?.code ?? err.cause?.message ?? ''}`);
        }),
      { timeout: 60_000, interval: 500, what: 'the driver to take a new session' },
    );
    const json = await res.json();
    if (!res.ok) throw new WebDriverError('new session', res.status, json.value);
    return new Session(driver.url, json.value.sessionId);
  }

  async cmd(method, path, body) {
    const res = await fetch(this.base + path, {
      method,
      body: body === undefined ? undefined : JSON.stringify(body),
      headers: body === undefined ? undefined : { 'content-type': 'application/json' },
    });
    const json = await res.json();
    if (!res.ok) throw new WebDriverError(`${method} ${path}`, res.status, json.value);
    return json.value;
  }

  async end() {
    try {
      await this.cmd('DELETE', '');
    } catch {
      // The program may already have ended (quit from its own menu).
    }
  }

  url() {
    return this.cmd('GET', '/url');
  }

  /** Runs a function body in the page; `args` arrive as `arguments`. */
  execute(script, args = []) {
    return this.cmd('POST', '/execute/sync', { script, args });
  }

  /** Runs an async function body (it may await); its value is returned. */
  evaluate(body, args = []) {
    const script = `const done = arguments[arguments.length - 1];
      (async (...args) => { ${body} })(...Array.prototype.slice.call(arguments, 0, -1))
        .then((v) => done({ ok: true, v }), (e) => done({ ok: false, e: String(e && e.stack || e) }));`;
    return this.cmd('POST', '/execute/async', { script, args }).then((r) => {
      if (!r.ok) throw new Error(`page script failed: ${r.e}`);
      return r.v;
    });
  }

  async find(css) {
    const found = await this.cmd('POST', '/elements', { using: 'css selector', value: css });
    return found.length > 0 ? found[0][ELEMENT] : null;
  }

  async displayed(id) {
    return this.cmd('GET', `/element/${id}/displayed`);
  }

  /** The first element for `css` that is displayed, waited for. */
  async waitFor(css, timeout = 20_000) {
    return waitFor(
      async () => {
        const id = await this.find(css);
        return id && (await this.displayed(id)) ? id : null;
      },
      { timeout, what: css },
    );
  }

  async waitGone(css, timeout = 20_000) {
    await waitFor(async () => (await this.find(css)) === null, { timeout, what: `${css} to go` });
  }

  testid(id) {
    return `[data-testid="${id}"]`;
  }

  async click(css, timeout) {
    const id = await this.waitFor(css, timeout);
    let last = null;
    await waitFor(
      async () => {
        try {
          // WebKit's own scrolling misses controls inside scrolled, transformed dialogs.
          await this.execute('arguments[0].scrollIntoView({ block: "center", inline: "center" });', [{ [ELEMENT]: id }]);
          await this.cmd('POST', `/element/${id}/click`, {});
          return true;
        } catch (err) {
          // A control still disabled or covered by a closing overlay: try again until the deadline.
          if (err.code === 'element click intercepted' || err.code === 'element not interactable') {
            last = err;
            return false;
          }
          throw err;
        }
      },
      { timeout: 10_000, what: `a click on ${css}` },
    ).catch((err) => {
      throw new Error(`${err.message}${last ? ` (${last.message})` : ''}`);
    });
    return id;
  }

  /**
   * Clicks `css` until `target` shows. A page that renders again while its data arrives (a joiner's
   * first sync) can drop the state a click set; a person would click again, and so does this.
   */
  async open(css, target, timeout = 30_000) {
    let id = null;
    await waitFor(
      async () => {
        if (!(await this.find(target))) await this.click(css, timeout);
        id = await waitFor(
          async () => {
            const found = await this.find(target);
            return found && (await this.displayed(found)) ? found : null;
          },
          { timeout: 5000, what: target },
        ).catch(() => null);
        return id;
      },
      { timeout, interval: 0, what: `${target} after a click on ${css}` },
    );
    return id;
  }

  async type(css, text, { clear = true } = {}) {
    const id = await this.waitFor(css);
    if (clear) await this.cmd('POST', `/element/${id}/clear`, {});
    await this.cmd('POST', `/element/${id}/value`, { text });
    return id;
  }

  async text(css) {
    const id = await this.waitFor(css);
    return this.cmd('GET', `/element/${id}/text`);
  }

  /** Waits until the page's visible text holds `text`. */
  async waitForText(text, timeout = 20_000) {
    await waitFor(() => this.execute('return document.body && document.body.innerText.includes(arguments[0]);', [text]), {
      timeout,
      what: `the text "${text}"`,
    });
  }

  async screenshot() {
    return Buffer.from(await this.cmd('GET', '/screenshot'), 'base64');
  }

  /** A picture of one element (PNG), for comparing how two elements are drawn. */
  async elementScreenshot(css) {
    const id = await this.waitFor(css);
    return Buffer.from(await this.cmd('GET', `/element/${id}/screenshot`), 'base64');
  }
}
