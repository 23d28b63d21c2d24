// Import benchmark in Chromium (not part of CI): N CSV rows end to end (read on the page, then the
// import worker mapping and validating while the page inserts with field encryption in chunks of
// 500, at most two chunks ahead), rows/s per stage, beside the floors of the same chunked bulk
// insert without the import's work, with and without field encryption, measured in the same run on
// the first F documents.
//   node bench/import-bench.mjs [rows] [floor rows]      (defaults 100000, min(rows, 20000))
import { mkdtempSync, rmSync } from 'node:fs';
import { loadavg, tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { mkdtemp } from 'node:fs/promises';
import { build } from 'vite';
import { chromium } from 'playwright-core';
import { routeBenchPage } from './fixtures/bench-build.mjs';

const PASSWORD = '1d5f9b3e7a2c6d0f4b8e1a5c9d3f7b2e1d5f9b3e7a2c6d0f4b8e1a5c9d3f7b2e';
const count = Number(process.argv[2] ?? 100_000);
const floorRows = Number(process.argv[3] ?? Math.min(count, 20_000));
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
  const r = await page.evaluate(([n, pw, f]) => window.__importBench.run(n, pw, f), [count, PASSWORD, floorRows]);
  const total = r.readMs + r.importMs;
  const projected = (floor) => (r.inserted / (floor.count / (floor.ms / 1000))).toFixed(1);
  console.log(`import benchmark, ${await page.evaluate(() => navigator.userAgent.match(/Chrome\/[\d.]+/)?.[0])}, ${r.rows} CSV rows, ${r.valid} valid, ${r.inserted} inserted; load ${loadavg().map((l) => l.toFixed(1)).join(' ')}`);
  console.log(`read CSV (page):                      ${rate(r.rows, r.readMs)}`);
  console.log(`map + validate (import worker alone): ${rate(r.rows, r.validateMs)}`);
  console.log(`import, worker and encrypted insert:  ${rate(r.inserted, r.importMs)}`);
  console.log(`floor, chunked bulk insert alone (${r.floorEncrypted.count} docs): encrypted ${rate(r.floorEncrypted.count, r.floorEncrypted.ms)} -> ${projected(r.floorEncrypted)} s for ${r.inserted}; without field encryption ${rate(r.floorPlain.count, r.floorPlain.ms)} -> ${projected(r.floorPlain)} s`);
  console.log(`end to end (read + import): ${(total / 1000).toFixed(1)} s; target < 60 s -> ${total < 60_000 ? 'met' : 'MISSED'}; import over its encrypted insert floor: ${((r.importMs / 1000) / Number(projected(r.floorEncrypted))).toFixed(2)}x`);
} finally {
  await context.close();
  rmSync(userDataDir, { recursive: true, force: true });
  rmSync(outDir, { recursive: true, force: true });
}
