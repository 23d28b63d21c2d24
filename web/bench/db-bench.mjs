// Clinic database benchmark in Chromium (Debian's /usr/bin/chromium, headless, on the browser's own
// IndexedDB): insert, read, list, count and open figures with field encryption, each beside its
// floor measured in the same run (raw IndexedDB, the database without encryption, the earlier
// crypto-js build). The steps and the table come from the benchmark page (bench/fixtures); the
// WebKitGTK driver (bench/db_bench_webkit.py) runs the same steps in the desktop program's engine.
//   node bench/db-bench.mjs            small sizes (what CI runs; a minute or two)
//   node bench/db-bench.mjs --full     a 200,000-patient clinic (tens of minutes)
// Write work: --writes runs only the insert rates and their floors, --rates=N sets their patients,
// read work: --scale runs only the clinic-scale steps (open, first page, count, read all, search read),
// --scale-size=N sets their patients;
// --profile=FILE writes a CPU profile (.cpuprofile, for the browser's devtools) of the step with
// encryption (--profile-step=KEY another one, e.g. storageEncrypted).
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { availableParallelism, loadavg, tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';
import { buildBenchPage, routeBenchPage } from './fixtures/bench-build.mjs';

const full = process.argv.includes('--full');
// Figures on a shared machine depend on what else runs: the load beside them, and how to repeat them.
const loadAverages = () => loadavg().map((l) => l.toFixed(2)).join(' ');
const startLoad = loadAverages();
const option = (name) => process.argv.find((a) => a.startsWith(`--${name}=`))?.slice(name.length + 3);
const planOptions = { writes: process.argv.includes('--writes'), scale: process.argv.includes('--scale'), rates: Number(option('rates') ?? 0) || undefined, scaleSize: Number(option('scale-size') ?? 0) || undefined };
const profileFile = option('profile');
const profileStep = option('profile-step') ?? 'clinic';
const userDataDir = mkdtempSync(join(tmpdir(), 'morvid-db-bench-'));
const context = await chromium.launchPersistentContext(userDataDir, {
  executablePath: '/usr/bin/chromium',
  args: [
    '--headless',
    '--no-sandbox',
    '--disable-gpu',
    '--disable-quic',
    '--no-first-run',
    '--disable-background-networking',
    '--disable-component-update',
    '--disable-sync',
  ],
});
try {
  const outDir = await buildBenchPage();
  // Nothing listens there: the page is served by interception on a secure (loopback) origin.
  const url = await routeBenchPage(context, 'http://127.0.0.1:9/', outDir);
  const page = await context.newPage();
  page.setDefaultTimeout(0);
  const ready = async () => {
    await page.goto(url);
    await page.waitForFunction(() => document.getElementById('state')?.textContent === 'ready');
  };
  await ready();
  const browser = await page.evaluate(() => navigator.userAgent.match(/Chrome\/[\d.]+/)?.[0] ?? navigator.userAgent);
  const { sizes, steps } = await page.evaluate(([f, o]) => window.__morvidBench.plan(f, o), [full, planOptions]);
  const cdp = profileFile ? await context.newCDPSession(page) : null;
  const results = { browser: `Chromium ${browser.replace('Chrome/', '')}`, sizes };
  for (const step of steps) {
    if (step.reload) await ready();
    const started = Date.now();
    const profiling = cdp && step.key === profileStep;
    if (profiling) {
      await cdp.send('Profiler.enable');
      await cdp.send('Profiler.setSamplingInterval', { interval: 200 });
      await cdp.send('Profiler.start');
    }
    const value = await page.evaluate(({ fn, args }) => window.__morvidBench[fn](...args), step);
    if (profiling) writeFileSync(profileFile, JSON.stringify((await cdp.send('Profiler.stop')).profile));
    if (process.env.MORVID_BENCH_VERBOSE) console.error(`${step.fn} ${JSON.stringify(step.args.slice(-3))}: ${Date.now() - started} ms`);
    if (step.key) results[step.key] = value;
  }
  if (process.env.MORVID_BENCH_VERBOSE) console.error(JSON.stringify(results, null, 1));
  const lines = await page.evaluate((r) => window.__morvidBench.report(r), results);
  console.log(lines.join('\n'));
  console.log(`command: node bench/db-bench.mjs ${process.argv.slice(2).join(' ')}`.trimEnd());
  console.log(`load average (1, 5, 15 min) at the start: ${startLoad}; at the end: ${loadAverages()} (${availableParallelism()} processors)`);
} finally {
  await context.close();
  rmSync(userDataDir, { recursive: true, force: true });
}
