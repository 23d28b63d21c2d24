#!/usr/bin/env node
// Browser tests against the built UI. Serves web/dist on 127.0.0.1 (random port) with the desktop's
// content security policy and script hashes, launches Debian's Chromium, and runs every
// e2e/*.e2e.mjs (or those whose names contain one of the arguments). Each file's default export is
// `async ({ browser, baseUrl, newPage, artifactsDir }) => {}` and throws on failure.
//
//   node e2e/run.mjs [name-filter ...]
//   MORVID_E2E_BUILD=1           build web/dist first even when it is up to date (it is built
//                                anyway when missing or older than the sources)
//   MORVID_E2E_TIMEOUT_MS=90000  per-file timeout (default 120000; a file that exports timeoutMs
//                                gets the larger of the two)
//   MORVID_E2E_ARTIFACTS=dir     where screenshots go (default e2e/artifacts)

import { spawnSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { existsSync, mkdirSync, readdirSync, readFileSync, statSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { dirname, extname, join, relative, resolve, sep } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { chromium } from 'playwright-core';

const e2eDir = dirname(fileURLToPath(import.meta.url));
const webDir = resolve(e2eDir, '..');
const distDir = join(webDir, 'dist');
const artifactsDir = resolve(process.env.MORVID_E2E_ARTIFACTS ?? join(e2eDir, 'artifacts'));
const fileTimeoutMs = Number(process.env.MORVID_E2E_TIMEOUT_MS ?? 120_000);

// The policy of the desktop shell (native/config/app_config.h); the hashes are added below.
const CONTENT_SECURITY_POLICY =
  "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; " +
  "connect-src 'self' ws: wss: http://localhost:* http://*:*; font-src 'self' data:";

const CHROMIUM_ARGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

const CONTENT_TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.mjs': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.json': 'application/json',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
  '.ico': 'image/x-icon',
  '.woff2': 'font/woff2',
  '.woff': 'font/woff',
  '.wasm': 'application/wasm',
  '.txt': 'text/plain; charset=utf-8',
};

function newestSourceTime() {
  const sources = [join(webDir, 'index.html'), join(webDir, 'installer-progress.html'), join(webDir, 'vite.config.ts')];
  const files = [...sources.filter(existsSync), ...listFiles(join(webDir, 'src'))];
  return Math.max(...files.map((f) => statSync(f).mtimeMs));
}

function ensureBuilt() {
  const built = join(distDir, 'index.html');
  const fresh = existsSync(built) && statSync(built).mtimeMs >= newestSourceTime();
  if (fresh && process.env.MORVID_E2E_BUILD !== '1') return;
  console.log(existsSync(built) ? 'e2e: web/dist is older than the sources, building it again' : 'e2e: building web/dist');
  const result = spawnSync('npx', ['vite', 'build'], { cwd: webDir, stdio: 'inherit' });
  if (result.status !== 0) throw new Error('vite build failed');
}

function listFiles(dir) {
  const out = [];
  for (const name of readdirSync(dir)) {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) out.push(...listFiles(path));
    else out.push(path);
  }
  return out.sort();
}

const sha256Source = (bytes) => `'sha256-${createHash('sha256').update(bytes).digest('base64')}'`;

// The same hashes as the native build: every .js/.mjs asset, plus the one inline script of
// /index.html for that page only.
function computeScriptHashes(dist) {
  const scripts = [];
  let indexInline = '';
  for (const path of listFiles(dist)) {
    const key = '/' + relative(dist, path).split(sep).join('/');
    const data = readFileSync(path);
    if (key.endsWith('.js') || key.endsWith('.mjs')) scripts.push(sha256Source(data));
    if (key === '/index.html') {
      const inline = [...data.toString('latin1').matchAll(/<script>([\s\S]*?)<\/script>/g)];
      if (inline.length > 1) throw new Error('index.html must hold exactly one inline script');
      if (inline.length === 1) indexInline = sha256Source(Buffer.from(inline[0][1], 'latin1'));
    }
  }
  return { scripts, indexInline };
}

function cspFor(path, hashes) {
  let extra = hashes.scripts.map((h) => ' ' + h).join('');
  if (path === '/index.html' && hashes.indexInline) extra += ' ' + hashes.indexInline;
  const key = "script-src 'self'";
  return CONTENT_SECURITY_POLICY.replace(key, key + extra);
}

function startServer(hashes) {
  const server = createServer((req, res) => {
    let path;
    try {
      path = decodeURIComponent(new URL(req.url ?? '/', 'http://x').pathname);
    } catch {
      path = '/';
    }
    if (path === '/') path = '/index.html';
    let file = resolve(distDir, '.' + path);
    const inside = file.startsWith(distDir + sep);
    if (!inside || !existsSync(file) || !statSync(file).isFile()) {
      // Client-side routes: unknown paths serve the page itself.
      path = '/index.html';
      file = join(distDir, 'index.html');
    }
    res.writeHead(200, {
      'Content-Type': CONTENT_TYPES[extname(file)] ?? 'application/octet-stream',
      'Content-Security-Policy': cspFor(path, hashes),
      'Cache-Control': 'no-store',
    });
    res.end(readFileSync(file));
  });
  return new Promise((resolveListen) => {
    server.listen(0, '127.0.0.1', () => resolveListen(server));
  });
}

function launchBrowser() {
  // Playwright gives every launch a fresh temporary --user-data-dir of its own.
  return chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args: CHROMIUM_ARGS });
}

function withTimeout(promise, ms, label) {
  let timer;
  const timeout = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`${label} timed out after ${ms} ms`)), ms);
  });
  return Promise.race([promise, timeout]).finally(() => clearTimeout(timer));
}

async function main() {
  ensureBuilt();
  mkdirSync(artifactsDir, { recursive: true });
  // Screenshots are run output, never part of the tree.
  if (!existsSync(join(artifactsDir, '.gitignore'))) writeFileSync(join(artifactsDir, '.gitignore'), '*\n');
  const filters = process.argv.slice(2);
  const files = readdirSync(e2eDir)
    .filter((name) => name.endsWith('.e2e.mjs'))
    .filter((name) => filters.length === 0 || filters.some((f) => name.includes(f)))
    .sort();
  const hashes = computeScriptHashes(distDir);
  const server = await startServer(hashes);
  const baseUrl = `http://127.0.0.1:${server.address().port}`;
  let browser = await launchBrowser();
  let passed = 0;
  let failed = 0;
  try {
    for (const name of files) {
      const contexts = [];
      // A fresh context per page: its own local storage, IndexedDB and session storage.
      const newPage = async (options = {}) => {
        const context = await browser.newContext({ locale: 'ar-SY', ...options });
        contexts.push(context);
        return context.newPage();
      };
      const start = Date.now();
      try {
        const mod = await import(pathToFileURL(join(e2eDir, name)).href);
        if (typeof mod.default !== 'function') throw new Error('no default export');
        const budget = Math.max(fileTimeoutMs, Number(mod.timeoutMs) || 0);
        await withTimeout(mod.default({ browser, baseUrl, newPage, artifactsDir }), budget, name);
        passed += 1;
        console.log(`ok   ${name} (${Date.now() - start} ms)`);
      } catch (err) {
        failed += 1;
        console.log(`FAIL ${name} (${Date.now() - start} ms)\n     ${err?.stack ?? err}`);
        // Whatever the failed file left running goes with the browser.
        await browser.close().catch(() => undefined);
        browser = await launchBrowser();
        continue;
      }
      await Promise.all(contexts.map((c) => c.close().catch(() => undefined)));
    }
  } finally {
    await browser.close().catch(() => undefined);
    server.close();
  }
  console.log(`e2e: ${passed} passed, ${failed} failed`);
  process.exitCode = failed > 0 ? 1 : 0;
}

main().catch((err) => {
  console.error(err?.stack ?? err);
  console.log('e2e: 0 passed, 1 failed');
  process.exitCode = 1;
});
