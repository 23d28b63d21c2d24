// Patients list benchmark in Chromium (not part of CI): the list's reads over N synthetic patients
// stored encrypted in IndexedDB, as the list hook runs them: the live first page (newest 50), the
// live count, and every further page up to page 20 (the reads of scrolling to page 20), beside
// the floor of reading 50 rows straight from IndexedDB without the database layer or decryption.
//   node bench/patients-bench.mjs [patients]      (default 200000)
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';
import { buildSearchFixture, openSearchFixture } from '../e2e/patients-fixture/fixture.mjs';

const PASSWORD = '1d5f9b3e7a2c6d0f4b8e1a5c9d3f7b2e1d5f9b3e7a2c6d0f4b8e1a5c9d3f7b2e';
const count = Number(process.argv[2] ?? 200_000);
const userDataDir = mkdtempSync(join(tmpdir(), 'morvid-patients-bench-'));
const context = await chromium.launchPersistentContext(userDataDir, {
  executablePath: '/usr/bin/chromium',
  args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync'],
});
const ms = (n) => `${n.toFixed(1)} ms`;
try {
  const page = await openSearchFixture(context, 'http://127.0.0.1:9/', await buildSearchFixture());
  page.setDefaultTimeout(0);
  const s = (fn, arg) => page.evaluate(fn, arg);
  console.log(`patients list benchmark, ${await s(() => navigator.userAgent.match(/Chrome\/[\d.]+/)?.[0])}, ${count} patients, IndexedDB with field encryption`);
  await s((pw) => window.__search.openDb(pw, 'bench_list'), PASSWORD);
  const seedMs = await s((n) => window.__search.seed(n, 4242), count);
  console.log(`seed (setup, not a figure): ${(seedMs / 1000).toFixed(1)} s`);
  const r = await s(() => window.__search.listTimings(20));
  console.log(`first page (live, newest 50): ${ms(r.firstPageMs)}   floor: 50 rows straight from IndexedDB ${ms(r.rawFirstPageMs)}`);
  console.log(`live count of ${r.count}: ${ms(r.countMs)}`);
  const sorted = [...r.perPage].sort((a, b) => a - b);
  console.log(`scroll to page 20 (19 further pages): ${ms(r.toPage20Ms)} in all, per page median ${ms(sorted[Math.floor(sorted.length / 2)])}, page 20 ${ms(r.perPage.at(-1))}`);
  console.log(`target: first page < 300 ms -> ${r.firstPageMs < 300 ? 'met' : 'MISSED'}`);
  await s(() => window.__search.removeDb());
} finally {
  await context.close();
  rmSync(userDataDir, { recursive: true, force: true });
}
