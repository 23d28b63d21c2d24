// Write floor benchmark of the clinic database (not part of CI), in Chromium and in the desktop
// program's engine (WebKitGTK 4.1): N patients and 2N visits written
//   - through the database's storage write (restore, first sync, hydration), into an empty database
//     and once more over the same records;
//   - through the collections' bulk insert in chunks of 500 with the hooks (the import's road);
// beside the engine's floors in the same run: the rows the database stored, read back as IndexedDB
// holds them (encrypted fields and bookkeeping included), put into fresh plain IndexedDB stores
// with the indexes the database keeps, with those it kept before (retiredIndexes.ts), with none,
// and put once more over themselves. --baseline DIR runs the same steps on a second page built
// from another checkout (its web/ folder; its node_modules are this one's) in the same browser, in
// turn with this one (A B A B): before and after in one run. Figures are medians over the rounds,
// each with its ratio to the floor of the same rounds; the load average is printed beside them.
//   node bench/write-floor-bench.mjs [--patients N] [--rounds R] [--chromium | --webkit]
//        [--baseline DIR] [--profile FILE.cpuprofile]   (Chromium: a CPU profile of the first storage write)
import { cpSync, existsSync, mkdtempSync, rmSync, symlinkSync, writeFileSync } from 'node:fs';
import { readFile } from 'node:fs/promises';
import { createServer } from 'node:http';
import { cpus, loadavg, tmpdir } from 'node:os';
import { extname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { build } from 'vite';
import { chromium } from 'playwright-core';
import { openWebKitPage } from '../e2e/webkit-page.mjs';

const here = fileURLToPath(new URL('.', import.meta.url));
const arg = (name, fallback) => {
  const i = process.argv.indexOf(name);
  return i >= 0 ? process.argv[i + 1] : fallback;
};
const PATIENTS = Number(arg('--patients', 5000));
const ROUNDS = Number(arg('--rounds', 3));
const PROFILE = arg('--profile', null);
const BASELINE = arg('--baseline', null);
const ENGINES = process.argv.includes('--chromium') ? ['chromium'] : process.argv.includes('--webkit') ? ['webkit'] : ['chromium', 'webkit'];
const PASSWORD = '1d5f9b3e7a2c6d0f4b8e1a5c9d3f7b2e1d5f9b3e7a2c6d0f4b8e1a5c9d3f7b2e';
const TYPES = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.map': 'application/json' };
const load = () => loadavg().map((l) => l.toFixed(1)).join(' ');
const FIXTURE = ['write-floor-page.html', 'write-floor-page.ts', 'write-floor-vite.config.ts', 'docs.ts'];

/** Builds the page of a checkout's web/ folder (this one's fixtures copied in where it has none). */
async function buildPage(web, which) {
  const fixtures = join(web, 'bench', 'fixtures');
  for (const f of FIXTURE) if (!existsSync(join(fixtures, f))) cpSync(join(here, 'fixtures', f), join(fixtures, f));
  if (!existsSync(join(web, 'node_modules'))) symlinkSync(resolve(here, '..', 'node_modules'), join(web, 'node_modules'));
  const outDir = mkdtempSync(join(tmpdir(), 'morvid-write-floor-page-'));
  await build({ configFile: join(fixtures, 'write-floor-vite.config.ts'), root: fixtures, base: `/${which}/`, build: { outDir }, logLevel: 'error' });
  return outDir;
}

const builds = { current: await buildPage(resolve(here, '..'), 'current'), ...(BASELINE ? { baseline: await buildPage(resolve(BASELINE), 'baseline') } : {}) };
const server = createServer(async (req, res) => {
  const [, which, ...rest] = decodeURIComponent(new URL(req.url, 'http://x').pathname).split('/');
  const root = builds[which];
  const file = root && resolve(root, rest.join('/'));
  try {
    if (!root || !file.startsWith(root)) throw new Error('outside');
    res.writeHead(200, { 'content-type': TYPES[extname(file)] ?? 'application/octet-stream' }).end(await readFile(file));
  } catch {
    res.writeHead(404).end();
  }
});
await new Promise((ready) => server.listen(0, '127.0.0.1', ready));
// Each build is served under its own first segment (its base).
const urlOf = (which) => `http://127.0.0.1:${server.address().port}/${which}/write-floor-page.html`;

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor((xs.length - 1) / 2)];
const CHROMIUM_ARGS = ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync'];

async function ready(page) {
  await page.evaluate(async () => {
    for (let i = 0; i < 400 && document.getElementById('state')?.textContent !== 'ready'; i++) await new Promise((r) => setTimeout(r, 50));
  });
}

async function openChromium(which, context) {
  const page = await context.newPage();
  page.setDefaultTimeout(0);
  await page.goto(urlOf(which));
  const cdp = await context.newCDPSession(page);
  const wrapped = {
    evaluate: (fn, a) => page.evaluate(fn, a),
    async profile(fn) {
      await cdp.send('Profiler.enable');
      await cdp.send('Profiler.setSamplingInterval', { interval: 200 });
      await cdp.send('Profiler.start');
      const value = await fn();
      writeFileSync(PROFILE, JSON.stringify((await cdp.send('Profiler.stop')).profile));
      return value;
    },
    close: () => page.close(),
  };
  await ready(wrapped);
  return wrapped;
}

async function openWebKit(which) {
  const page = await openWebKitPage({ url: urlOf(which) });
  const wrapped = { evaluate: (fn, a) => page.evaluate(fn, a), profile: (fn) => fn(), close: () => page.close() };
  await ready(wrapped);
  return wrapped;
}

const records = { patients: PATIENTS, visits: 2 * PATIENTS };
const total = PATIENTS * 3;
const rate = (n, ms) => Math.round(n / (ms / 1000));
const both = (r) => r.patients + r.visits;

try {
  for (const engine of ENGINES) {
    let context = null;
    let userDataDir = null;
    if (engine === 'chromium') {
      userDataDir = mkdtempSync(join(tmpdir(), 'morvid-write-floor-'));
      context = await chromium.launchPersistentContext(userDataDir, { executablePath: '/usr/bin/chromium', args: CHROMIUM_ARGS });
    }
    const open = (which) => (engine === 'chromium' ? openChromium(which, context) : openWebKit(which));
    const pages = { current: await open('current'), ...(BASELINE ? { baseline: await open('baseline') } : {}) };
    const builds = Object.keys(pages);
    try {
      const a = pages.current;
      const name = await a.evaluate(() => navigator.userAgent.match(/Chrome\/[\d.]+|AppleWebKit\/[\d.]+/)?.[0]);
      console.log(`write floor benchmark, ${engine === 'chromium' ? 'Chromium' : 'WebKitGTK'} (${name}): ${PATIENTS} patients + ${2 * PATIENTS} visits = ${total} records, ${ROUNDS} rounds${BASELINE ? ', this build and the baseline in turn' : ''}; load ${load()} on ${cpus().length} cores`);
      const retired = await a.evaluate(() => window.__writeFloor.retired());
      const retiredOf = (c) => retired[c];
      const runs = {};
      const push = (key, value) => (runs[key] ??= []).push(value);
      let shape = null;
      for (let round = 0; round < ROUNDS; round++) {
        for (const which of builds) {
          const p = pages[which];
          const write = () => p.evaluate(([pw, n]) => window.__writeFloor.storageWrite(pw, n), [PASSWORD, PATIENTS]);
          push(`storageWrite.${which}`, round === 0 && which === 'current' && PROFILE && engine === 'chromium' ? await p.profile(write) : await write());
          push(`storageWriteOver.${which}`, await p.evaluate((n) => window.__writeFloor.storageWriteOver(n), PATIENTS));
          if (which === 'current') {
            shape = await p.evaluate(() => window.__writeFloor.keepStoredRows());
            push('rawKept', await p.evaluate(() => window.__writeFloor.rawPut('all')));
            push('rawEvery', await p.evaluate((extra) => window.__writeFloor.rawPut('all', extra), { patients: retiredOf('patients'), visits: retiredOf('visits') }));
            push('rawOver', await p.evaluate(() => window.__writeFloor.rawPut('all', {}, true)));
            push('rawNone', await p.evaluate(() => window.__writeFloor.rawPut('none')));
          }
          push(`bulkInsert.${which}`, await p.evaluate(([pw, n]) => window.__writeFloor.bulkInsert(pw, n), [PASSWORD, PATIENTS]));
        }
      }
      for (const p of Object.values(pages)) await p.evaluate(() => window.__writeFloor.done());
      for (const c of ['patients', 'visits']) {
        console.log(`  ${c}: rows of ${shape[c].bytes} chars as stored, ${shape[c].indexes.length} indexes kept (${shape[c].indexes.join(' ')}); retired: ${retiredOf(c).map((f) => (f.length === 1 ? f[0] : `[${f.join('+')}]`)).join(' ')}`);
      }
      const floor = (key) => median(runs[key].map(both));
      const line = (label, key, floorKey) => {
        const ms = median(runs[key].map(both));
        const parts = ['patients', 'visits'].map((c) => `${c} ${String(rate(records[c], median(runs[key].map((r) => r[c])))).padStart(6)}/s`);
        return `  ${label.padEnd(52)} ${String(rate(total, ms)).padStart(6)} records/s  ${(ms / floor(floorKey)).toFixed(2)}x its floor   (${parts.join(', ')})`;
      };
      for (const which of builds) {
        const tag = which === 'current' ? 'this build' : 'baseline';
        console.log(line(`${tag}: storage write, empty database`, `storageWrite.${which}`, 'rawKept'));
        console.log(line(`${tag}: storage write, over the same records`, `storageWriteOver.${which}`, 'rawOver'));
        console.log(line(`${tag}: collection bulk insert (import road)`, `bulkInsert.${which}`, 'rawKept'));
      }
      if (BASELINE) {
        for (const key of ['storageWrite', 'storageWriteOver', 'bulkInsert']) {
          const ratios = runs[`${key}.current`].map((r, i) => both(runs[`${key}.baseline`][i]) / both(r));
          console.log(`  speed-up of ${key.padEnd(18)} (baseline time / this build's, median of the rounds' pairs): ${median(ratios).toFixed(2)}x`);
        }
      }
      console.log(line('floor: plain IndexedDB, the indexes kept now', 'rawKept', 'rawKept'));
      console.log(line('floor: plain IndexedDB, every index (before)', 'rawEvery', 'rawKept'));
      console.log(line('floor: plain IndexedDB, put over the same rows', 'rawOver', 'rawKept'));
      console.log(line('floor: plain IndexedDB, no secondary index', 'rawNone', 'rawKept'));
      console.log(`  load at the end ${load()}`);
    } finally {
      for (const p of Object.values(pages)) await p.close();
      await context?.close();
      if (userDataDir) rmSync(userDataDir, { recursive: true, force: true });
    }
  }
  console.log(`command: node bench/write-floor-bench.mjs ${process.argv.slice(2).join(' ')}`.trimEnd());
} finally {
  server.close();
  for (const dir of Object.values(builds)) rmSync(dir, { recursive: true, force: true });
}
