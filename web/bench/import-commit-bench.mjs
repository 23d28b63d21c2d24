// Import commit and duplicate search benchmark in Chromium (not part of CI): the commit of N
// validated rows with 2N visits (D of them merge decisions) as the wizard runs it, with the page's
// longest task, beside the same database's chunked bulk insert of the patients and visits alone
// (floor, measured on F rows and projected); then the duplicate search of R rows against E stored
// patients in the import worker, beside the floor of reading those patients' fields.
//   node bench/import-commit-bench.mjs [N] [D] [F] [E] [R]   (defaults 100000 5000 20000 200000 5000)
import { mkdtempSync, rmSync } from 'node:fs';
import { cpus, loadavg, tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { mkdtemp } from 'node:fs/promises';
import { build } from 'vite';
import { chromium } from 'playwright-core';
import { routeBenchPage } from './fixtures/bench-build.mjs';

const PASSWORD = '1d5f9b3e7a2c6d0f4b8e1a5c9d3f7b2e1d5f9b3e7a2c6d0f4b8e1a5c9d3f7b2e';
const [n, decided, floorRows, existing, rows] = [100_000, 5_000, 20_000, 200_000, 5_000].map((d, i) => Number(process.argv[2 + i] ?? d));
const here = fileURLToPath(new URL('.', import.meta.url));
const outDir = await mkdtemp(join(tmpdir(), 'morvid-commit-bench-page-'));
await build({ configFile: resolve(here, 'fixtures/import-bench-vite.config.ts'), build: { outDir } });
const userDataDir = mkdtempSync(join(tmpdir(), 'morvid-commit-bench-'));
const context = await chromium.launchPersistentContext(userDataDir, {
  executablePath: '/usr/bin/chromium',
  args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync'],
});
const s = (ms) => `${(ms / 1000).toFixed(1)} s`;
try {
  const page = await context.newPage();
  page.setDefaultTimeout(0);
  await page.goto((await routeBenchPage(context, 'http://127.0.0.1:9/', outDir)).replace('bench-page.html', 'import-commit-bench-page.html'));
  await page.waitForFunction(() => document.getElementById('state')?.textContent === 'ready');
  const ua = await page.evaluate(() => navigator.userAgent.match(/Chrome\/[\d.]+/)?.[0]);
  console.log(`import commit benchmark, ${ua}; load ${loadavg().map((l) => l.toFixed(1)).join(' ')}`);
  const c = await page.evaluate(([pw, a, b, f]) => window.__commitBench.commitBench(pw, a, b, f), [PASSWORD, n, decided, floorRows]);
  const projected = (c.floorMs * n) / c.floorRows;
  console.log(`commit: ${n} rows (${c.merged} merged, ${c.inserted} inserted) and ${c.visitsInserted} visits in ${s(c.ms)}; target <= 60 s -> ${c.ms <= 60_000 ? 'met' : 'MISSED'}`);
  console.log(`  longest task ${Math.round(c.longestTaskMs)} ms (${c.longTasks} tasks over 50 ms); target <= 200 ms -> ${c.longestTaskMs <= 200 ? 'met' : 'MISSED'}`);
  console.log(`  floor, chunked bulk insert alone: ${c.floorRows} patients + ${2 * c.floorRows} visits in ${s(c.floorMs)} -> ${s(projected)} for ${n} + ${2 * n}; commit over floor ${(c.ms / projected).toFixed(2)}x; the floor's longest task ${Math.round(c.floorLongestTaskMs)} ms`);
  const d = await page.evaluate(([pw, e, r]) => window.__commitBench.searchBench(pw, e, r), [PASSWORD, existing, rows]);
  console.log(`duplicate search: ${rows} rows against ${existing} patients in ${s(d.ms)} (${d.matches} matches, ${d.high} high); target <= 10 s -> ${d.ms <= 10_000 ? 'met' : 'MISSED'}; longest task ${Math.round(d.longestTaskMs)} ms`);
  console.log(`  floor, reading the matcher's fields of every patient: ${s(d.scanFloorMs)}; search over floor ${(d.ms / d.scanFloorMs).toFixed(2)}x (seeding ${s(d.seedMs)})`);
  // Long tasks are wall-clock: on a machine with more runnable work than cores they stretch.
  console.log(`load at the end ${loadavg().map((l) => l.toFixed(1)).join(' ')} on ${cpus().length} cores`);
} finally {
  await context.close();
  rmSync(userDataDir, { recursive: true, force: true });
  rmSync(outDir, { recursive: true, force: true });
}
