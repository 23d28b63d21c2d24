// Export benchmark in Chromium (not part of CI): N patients and N / 2 visits in the encrypted
// database exported to CSV and to xlsx (bytes counted, not kept), beside the floor of reading the
// same pages of records without writing, measured in the same run; the JavaScript heap's growth
// during each export (its peak, and what stays once collected) shows that the file is streamed, not built in memory.
//   node bench/export-bench.mjs [patients]      (default 200000)
import { mkdtempSync, rmSync } from 'node:fs';
import { mkdtemp } from 'node:fs/promises';
import { loadavg, tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { build } from 'vite';
import { routeBenchPage } from './fixtures/bench-build.mjs';

const PASSWORD = '1d5f9b3e7a2c6d0f4b8e1a5c9d3f7b2e1d5f9b3e7a2c6d0f4b8e1a5c9d3f7b2e';
const count = Number(process.argv[2] ?? 200_000);
const here = fileURLToPath(new URL('.', import.meta.url));
const outDir = await mkdtemp(join(tmpdir(), 'morvid-export-bench-page-'));
// The database benchmark's build, with this page added to it.
await build({ configFile: resolve(here, 'fixtures/bench-vite.config.ts'), build: { outDir, rollupOptions: { input: { 'export-bench-page': resolve(here, 'fixtures/export-bench-page.html') } } } });
const userDataDir = mkdtempSync(join(tmpdir(), 'morvid-export-bench-'));
const context = await chromium.launchPersistentContext(userDataDir, {
  executablePath: '/usr/bin/chromium',
  args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync', '--enable-precise-memory-info', '--js-flags=--expose-gc'],
});
const s = (ms) => `${(ms / 1000).toFixed(1)} s`;
try {
  const page = await context.newPage();
  page.setDefaultTimeout(0);
  await page.goto((await routeBenchPage(context, 'http://127.0.0.1:9/', outDir)).replace('bench-page.html', 'export-bench-page.html'));
  await page.waitForFunction(() => document.getElementById('state')?.textContent === 'ready');
  const r = await page.evaluate(([n, pw]) => window.__exportBench.run(n, pw), [count, PASSWORD]);
  console.log(`export benchmark, ${r.n} patients and ${r.csv.visits} visits (seeded in ${s(r.seedMs)}); load ${loadavg().map((l) => l.toFixed(1)).join(' ')}`);
  console.log(`floor, reading every page of records: ${r.read.count} records in ${s(r.read.ms)}`);
  for (const f of ['csv', 'xlsx']) {
    const e = r[f];
    console.log(`${f.padEnd(4)}: ${s(e.ms)} (${(e.ms / r.read.ms).toFixed(2)}x the read floor), ${(e.bytes / 1048576).toFixed(1)} MB written, heap growth during the export ${e.heapGrowthMb.toFixed(1)} MB at its peak, ${e.heapKeptMb.toFixed(1)} MB kept after it (collected) (heap after both: ${r.heapMb.toFixed(0)} MB)`);
  }
} finally {
  await context.close();
  rmSync(userDataDir, { recursive: true, force: true });
  rmSync(outDir, { recursive: true, force: true });
}
