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
//   MORVID_E2E_JOBS=2            files run at once (default 2; 1 runs them one after the other in
//                                this process)
//
// Files run side by side in worker processes, each with its own browser and its own network
// namespace (so that the hub every sync file starts on port 4242, the labs and the nodes' mDNS
// never meet another file's), taking the next file from a queue as they finish one. Much of a
// file's time is waiting on pages, timers and peers, which a second file fills. Side by side needs
// root (a namespace per worker); without it the files run one after the other.

import { spawn, spawnSync } from 'node:child_process';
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

const workerCount = Math.max(1, Math.floor(Number(process.env.MORVID_E2E_JOBS ?? 2)) || 1);
const canIsolateWorkers = typeof process.getuid === 'function' && process.getuid() === 0;

/** Runs the named files in this process, one after the other, with one browser; reports each. */
async function runFiles(nextFile, report) {
  const hashes = computeScriptHashes(distDir);
  const server = await startServer(hashes);
  const baseUrl = `http://127.0.0.1:${server.address().port}`;
  let browser = await launchBrowser();
  try {
    for (let name = await nextFile(); name; name = await nextFile()) {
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
        report({ name, ok: true, ms: Date.now() - start, text: `ok   ${name} (${Date.now() - start} ms)` });
      } catch (err) {
        report({ name, ok: false, text: `FAIL ${name} (${Date.now() - start} ms)\n     ${err?.stack ?? err}` });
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
}

/** A worker: asks its parent for files over the IPC channel and answers with each file's result. */
async function workerMain() {
  const waiting = [];
  const queued = [];
  process.on('message', (msg) => {
    const file = msg?.file ?? null;
    if (waiting.length > 0) waiting.shift()(file);
    else queued.push(file);
  });
  const nextFile = () => {
    process.send({ want: true });
    return new Promise((resolveFile) => {
      if (queued.length > 0) resolveFile(queued.shift());
      else waiting.push(resolveFile);
    });
  };
  await runFiles(nextFile, (result) => process.send({ result }));
  // Every result is with the parent once this last message is: whatever a file left behind
  // (a timer, a child) must not keep the worker, and with it the run, from ending.
  process.send({ done: true }, () => process.exit(0));
}

/** Starts a worker in a network namespace of its own, with only loopback up. */
function startWorker() {
  const argv = [process.execPath, fileURLToPath(import.meta.url), '--worker'];
  return spawn('unshare', ['--net', '--', '/bin/sh', '-c', 'ip link set lo up && MORVID_IN_NETNS=1 exec "$@"', 'e2e-worker', ...argv], {
    cwd: webDir,
    stdio: ['ignore', 'inherit', 'inherit', 'ipc'],
  });
}

// The files' durations of the last run here (under the artifacts folder, never in the tree).
const durationsFile = join(artifactsDir, 'durations.json');

/**
 * The files, longest first, so that a long file does not start last and leave the other workers
 * idle: by the last run's durations where there are any, else by the time a file declares it
 * needs (`export const timeoutMs`), then by name.
 */
function longestFirst(files) {
  let last = {};
  try {
    last = JSON.parse(readFileSync(durationsFile, 'utf8'));
  } catch {
    // No earlier run here.
  }
  const weight = (name) => {
    if (Number.isFinite(last[name])) return last[name];
    const declared = /export const timeoutMs = ([\d_]+)/.exec(readFileSync(join(e2eDir, name), 'utf8'));
    return declared ? Number(declared[1].replaceAll('_', '')) : 0;
  };
  const weights = new Map(files.map((name) => [name, weight(name)]));
  return [...files].sort((a, b) => weights.get(b) - weights.get(a) || a.localeCompare(b));
}

/** Deals the files to workers as they become free; resolves with each file's result. */
function runInWorkers(files, jobs, report) {
  const queue = longestFirst(files);
  return new Promise((resolveAll) => {
    let running = 0;
    const launch = () => {
      running += 1;
      const worker = startWorker();
      let current = null;
      worker.on('message', (msg) => {
        if (msg?.want) {
          current = queue.shift() ?? null;
          // A worker that ended meanwhile fails its file below, on its exit.
          worker.send({ file: current }, () => undefined);
        } else if (msg?.result) {
          current = null;
          report(msg.result);
        }
      });
      worker.on('exit', (code, signal) => {
        running -= 1;
        // A worker that ended in the middle of a file fails that file; the rest go to a new one.
        if (current) {
          report({ name: current, ok: false, text: `FAIL ${current}\n     the worker running it ended (${signal ?? `exit ${code}`})` });
          current = null;
          if (queue.length > 0) launch();
        }
        if (running === 0) resolveAll();
      });
    };
    for (let i = 0; i < Math.min(jobs, files.length); i++) launch();
  });
}

async function main() {
  if (process.argv[2] === '--worker') return workerMain();
  ensureBuilt();
  mkdirSync(artifactsDir, { recursive: true });
  // Screenshots are run output, never part of the tree.
  if (!existsSync(join(artifactsDir, '.gitignore'))) writeFileSync(join(artifactsDir, '.gitignore'), '*\n');
  const filters = process.argv.slice(2);
  const files = readdirSync(e2eDir)
    .filter((name) => name.endsWith('.e2e.mjs'))
    .filter((name) => filters.length === 0 || filters.some((f) => name.includes(f)))
    .sort();
  let passed = 0;
  let failed = 0;
  const reported = new Set();
  const durations = {};
  const report = ({ name, ok, ms, text }) => {
    reported.add(name);
    if (ms !== undefined) durations[name] = ms;
    if (ok) passed += 1;
    else failed += 1;
    console.log(text);
  };
  const jobs = canIsolateWorkers ? Math.min(workerCount, files.length) : 1;
  if (jobs > 1) {
    console.log(`e2e: ${files.length} files, ${jobs} at a time`);
    await runInWorkers(files, jobs, report);
  } else {
    const queue = [...files];
    await runFiles(async () => queue.shift() ?? null, report);
  }
  // A file no worker got to (every worker ended early) is a failure, not a file that passed.
  for (const name of files.filter((f) => !reported.has(f))) report({ name, ok: false, text: `FAIL ${name}\n     never run` });
  try {
    let known = {};
    if (existsSync(durationsFile)) known = JSON.parse(readFileSync(durationsFile, 'utf8'));
    writeFileSync(durationsFile, JSON.stringify({ ...known, ...durations }, null, 1) + '\n');
  } catch {
    // Only an ordering hint for the next run.
  }
  console.log(`e2e: ${passed} passed, ${failed} failed`);
  process.exitCode = failed > 0 ? 1 : 0;
}

main().catch((err) => {
  console.error(err?.stack ?? err);
  console.log('e2e: 0 passed, 1 failed');
  process.exitCode = 1;
});
