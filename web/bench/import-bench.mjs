// Import benchmark in Chromium (not part of CI): N CSV rows end to end (read on the page, mapping
// and validation in the import worker, insertion with field encryption in chunks of 500), rows/s
// per stage, beside the floor of the same insertion without field encryption.
//   node bench/import-bench.mjs [rows]      (default 100000)
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { mkdtemp } from 'node:fs/promises';
import { build } from 'vite';
import { chromium } from 'playwright-core';
import { routeBenchPage } from './fixtures/bench-build.mjs';

const PASSWORD = '1d5f9b3e7a2c6d0f4b8e1a5c9d3f7b2e1d5f9b3e7a2c6d0f4b8e1a5c9d3f7b2e';
const count = Number(process.argv[2] ?? 100_000);
const here = fileURLToPath(new URL('.', import.meta.url));
const outDir = await mkdtemp(join(tmpdir(), 'morvid-import-bench-page-'));
await build({ configFile: resolve(here, 'fixtures/import-bench-vite.config.ts'), build: { outDir } });
const userDataDir = mkdtempSync(join(tmpdir(), 'morvid-import-bench-'));
const context = await chromium.launchPersistentContext(userDataDir, {
  executablePath: '/usr/bin/chromium',
  args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync'],
});
const rate = (n, ms) => `${Math.round(n / (ms / 1000))} rows/s (${(ms / 1000).toFixed(1)} s)`;
try {
  const page = await context.newPage();
  page.setDefaultTimeout(0);
  await page.goto((await routeBenchPage(context, 'http://127.0.0.1:9/', outDir)).replace('bench-page.html', 'import-bench-page.html'));
  await page.waitForFunction(() => document.getElementById('state')?.textContent === 'ready');
  const r = await page.evaluate(([n, pw]) => window.__importBench.run(n, pw), [count, PASSWORD]);
  const total = r.readMs + r.validateMs + r.insertMs;
  console.log(`import benchmark, ${await page.evaluate(() => navigator.userAgent.match(/Chrome\/[\d.]+/)?.[0])}, ${r.rows} CSV rows, ${r.valid} valid, ${r.inserted} inserted`);
  console.log(`read CSV (page):               ${rate(r.rows, r.readMs)}`);
  console.log(`map + validate (import worker): ${rate(r.rows, r.validateMs)}`);
  console.log(`insert, encrypted IndexedDB:    ${rate(r.inserted, r.insertMs)}   floor without field encryption: ${rate(r.floorCount, r.floorMs)}`);
  console.log(`end to end: ${(total / 1000).toFixed(1)} s; target < 60 s -> ${total < 60_000 ? 'met' : 'MISSED'}; insert share ${Math.round((r.insertMs / total) * 100)}%`);
} finally {
  await context.close();
  rmSync(userDataDir, { recursive: true, force: true });
  rmSync(outDir, { recursive: true, force: true });
}
