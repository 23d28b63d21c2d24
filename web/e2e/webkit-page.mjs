// A page in the desktop program's web engine (WebKitGTK 4.1) driven from Node, for the scripts that
// otherwise drive Chromium through Playwright: db_webkit_driver.py `serve` runs the web view under
// Xvfb and evaluates what it is sent. Only the calls those scripts need: load, evaluate, close.
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { routeAnswerLines } from './json-lines.mjs';

const here = dirname(fileURLToPath(import.meta.url));

/**
 * Opens `url` in a fresh WebKitGTK web view with a data directory of its own; `initScript` runs in
 * the page before its own scripts (as Playwright's addInitScript); `env` is added to the engine's
 * environment (its JSC_ options, for one).
 */
export async function openWebKitPage({ url, initScript, env = {} }) {
  const folder = mkdtempSync(join(tmpdir(), 'morvid-webkit-page-'));
  const args = [join(here, 'db_webkit_driver.py'), 'serve', url, join(folder, 'profile')];
  if (initScript) {
    writeFileSync(join(folder, 'init.js'), initScript);
    args.push(join(folder, 'init.js'));
  }
  const child = spawn('xvfb-run', ['-a', '/usr/bin/python3', ...args], { stdio: ['pipe', 'pipe', 'inherit'], detached: true, env: { ...process.env, ...env } });
  const pending = new Map();
  let nextId = 1;
  let exited = null;
  child.on('exit', (code, signal) => {
    exited = `WebKitGTK page driver ended (${signal ?? code})`;
    for (const call of pending.values()) call.reject(new Error(exited));
    pending.clear();
  });
  routeAnswerLines(child.stdout, pending, 'WebKitGTK page');
  const send = (request) =>
    new Promise((resolve, reject) => {
      if (exited) return reject(new Error(exited));
      const id = nextId++;
      pending.set(id, { resolve, reject });
      child.stdin.write(`${JSON.stringify({ id, ...request })}\n`);
    });
  const page = {
    load: () => send({ load: true }),
    /** fn(arg) in the page, as Playwright's page.evaluate: fn must not close over anything of Node's. */
    evaluate: (fn, arg = null) => send({ body: `return await (${fn.toString()})(arg);`, args: { arg } }),
    async close() {
      if (!exited) {
        const ended = new Promise((resolve) => child.once('exit', resolve));
        child.stdin.end();
        await Promise.race([ended, new Promise((resolve) => setTimeout(resolve, 10_000))]);
        if (!exited) process.kill(-child.pid, 'SIGKILL'); // xvfb-run, Xvfb and the driver
      }
      rmSync(folder, { recursive: true, force: true });
    },
  };
  try {
    await page.load();
  } catch (err) {
    await page.close();
    throw err;
  }
  return page;
}
