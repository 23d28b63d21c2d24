// Printing a view: the view is mounted in "print-root", printing runs on the next frame (the
// browser's print outside the shell, print_webview inside it), printing twice leaves exactly one
// printed view, the print style sheet shows only that view, and a failed print shows the toast.

import { mkdtempSync, readFileSync, rmSync, existsSync, statSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { dirname, extname, join, resolve, sep } from 'node:path';
import { fileURLToPath } from 'node:url';
import { assert, assertNoProblems } from './frame-helpers.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const webDir = resolve(here, '..');

async function buildHarness() {
  const { build } = await import('vite');
  const react = (await import('@vitejs/plugin-react')).default;
  const tailwindcss = (await import('@tailwindcss/vite')).default;
  const outDir = mkdtempSync(join(tmpdir(), 'morvid-print-harness-'));
  await build({
    configFile: false,
    logLevel: 'warn',
    root: join(here, 'frame-print-harness'),
    base: '/',
    plugins: [react(), tailwindcss()],
    build: { outDir, emptyOutDir: true, modulePreload: { polyfill: false } },
  });
  return outDir;
}

function serve(dir) {
  const types = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css' };
  const server = createServer((req, res) => {
    const path = new URL(req.url ?? '/', 'http://x').pathname;
    let file = resolve(dir, '.' + (path === '/' ? '/index.html' : path));
    if (!file.startsWith(dir + sep) || !existsSync(file) || !statSync(file).isFile()) file = join(dir, 'index.html');
    res.writeHead(200, {
      'Content-Type': types[extname(file)] ?? 'application/octet-stream',
      'Content-Security-Policy': "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'",
    });
    res.end(readFileSync(file));
  });
  return new Promise((ok) => server.listen(0, '127.0.0.1', () => ok(server)));
}

function countPrints() {
  window.__prints = 0;
  window.print = () => {
    window.__prints += 1;
  };
}

function fakePrintShell() {
  window.__printCalls = 0;
  window.__MORVID__ = {
    kind: 'bridge',
    invoke(cmd) {
      if (cmd !== 'print_webview') return Promise.resolve(null);
      window.__printCalls += 1;
      return window.__printCalls === 1 ? Promise.resolve(null) : Promise.reject('no printer');
    },
    listen: () => Promise.resolve(() => undefined),
  };
}

export default async function ({ newPage }) {
  const outDir = await buildHarness();
  const server = await serve(outDir);
  const url = `http://127.0.0.1:${server.address().port}/`;
  try {
    const page = await newPage();
    const problems = [];
    page.on('pageerror', (e) => problems.push(e.message));
    await page.addInitScript(countPrints);
    await page.goto(url);
    await page.getByTestId('print-a').click();
    await page.waitForFunction(() => window.__prints === 1);
    await page.getByTestId('print-b').click();
    await page.waitForFunction(() => window.__prints === 2);
    const state = await page.evaluate(() => ({
      roots: document.querySelectorAll('#print-root').length,
      children: document.getElementById('print-root').children.length,
      a: !!document.querySelector('[data-testid="view-a"]'),
      b: !!document.querySelector('[data-testid="view-b"]'),
      onScreen: getComputedStyle(document.getElementById('print-root')).display,
    }));
    assert.deepEqual(state, { roots: 1, children: 1, a: false, b: true, onScreen: 'none' });

    await page.emulateMedia({ media: 'print' });
    const printed = await page.evaluate(() => ({
      app: getComputedStyle(document.getElementById('root')).display,
      view: getComputedStyle(document.getElementById('print-root')).display,
      fontSize: getComputedStyle(document.body).fontSize,
      direction: getComputedStyle(document.body).direction,
    }));
    assert.deepEqual(printed, { app: 'none', view: 'block', fontSize: '16px', direction: 'rtl' });
    assertNoProblems(problems);

    // Inside the shell: print_webview; a failed print shows the toast.
    const desk = await newPage();
    await desk.addInitScript(fakePrintShell);
    await desk.addInitScript(countPrints);
    await desk.goto(url);
    await desk.getByTestId('print-a').click();
    await desk.waitForFunction(() => window.__printCalls === 1);
    await desk.getByTestId('print-b').click();
    await desk.getByText('لم تبدأ الطباعة. تحقّق من الطابعة وحاول مرة أخرى.').waitFor();
    assert.equal(await desk.evaluate(() => window.__prints), 0, 'the browser print is not used in the shell');
    assert.equal(await desk.evaluate(() => document.querySelectorAll('#print-root > *').length), 1);
  } finally {
    server.close();
    rmSync(outDir, { recursive: true, force: true });
  }
}
