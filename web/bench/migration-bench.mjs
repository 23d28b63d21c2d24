// Schema migration benchmark in Chromium (not part of CI): N seeded sample patients written at
// patients version 10 into IndexedDB with field encryption, then the pre-flight's estimate (count
// and the 100-patient dry run) and the engine's real migration to version 11 in batches of 50.
// Printed beside the peer measured in the same run: writing the same N records once, encrypted, at
// version 10 (the seed), which the migration must do again plus reading, checkpoints and clean-up.
//   node bench/migration-bench.mjs [patients]     (default 200000)
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { readFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { extname, join, resolve } from 'node:path';
import { chromium } from 'playwright-core';
import { buildFixture } from '../e2e/fixtures/db-fixture.mjs';

const patients = Number(process.argv[2] ?? 200_000);
const TYPES = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.map': 'application/json' };

const outDir = await buildFixture('migration-vite.config.ts');
const userDataDir = mkdtempSync(join(tmpdir(), 'morvid-migration-bench-'));
const context = await chromium.launchPersistentContext(userDataDir, {
  executablePath: '/usr/bin/chromium',
  args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync'],
});
try {
  await context.route('http://127.0.0.1:9/__migration-fixture/**', async (route) => {
    const file = resolve(outDir, new URL(route.request().url()).pathname.replace(/^\/__migration-fixture\//, ''));
    try {
      await route.fulfill({ status: 200, body: await readFile(file), contentType: TYPES[extname(file)] ?? 'application/octet-stream' });
    } catch {
      await route.fulfill({ status: 404, body: '' });
    }
  });
  const page = await context.newPage();
  page.setDefaultTimeout(0);
  await page.goto('http://127.0.0.1:9/__migration-fixture/migration-page.html');
  await page.waitForFunction(() => document.getElementById('state')?.textContent === 'ready');
  const browserVersion = await page.evaluate(() => navigator.userAgent.match(/Chrome\/[\d.]+/)?.[0]);
  console.log(`migration benchmark, ${browserVersion}, ${patients} patients, IndexedDB with field encryption, batches of 50`);
  // MIGRATION_BENCH_PROFILE=<folder>: a CPU profile of the page's whole run (Chrome DevTools format).
  const profileDir = process.env.MIGRATION_BENCH_PROFILE;
  const cdp = profileDir ? await context.newCDPSession(page) : null;
  if (cdp) {
    mkdirSync(profileDir, { recursive: true });
    await cdp.send('Profiler.enable');
    await cdp.send('Profiler.setSamplingInterval', { interval: 500 });
    await cdp.send('Profiler.start');
  }
  // MIGRATION_BENCH_TRACE=1: the time of every storage call of the migration, by storage and method.
  const traced = process.env.MIGRATION_BENCH_TRACE === '1';
  const r = await page.evaluate(([n, trace]) => window.__morvidMigration.benchMigration(n, { trace }), [patients, traced]);
  if (r.trace) {
    for (const [what, t] of Object.entries(r.trace).sort((a, b) => b[1].ms - a[1].ms)) {
      console.log(`  storage ${what.padEnd(52)} ${String(t.calls).padStart(6)} calls ${(t.ms / 1000).toFixed(1).padStart(7)} s ${String(t.docs).padStart(8)} docs`);
    }
  }
  if (cdp) writeFileSync(join(profileDir, 'migration.cpuprofile'), JSON.stringify((await cdp.send('Profiler.stop')).profile));
  const rate = (count, ms) => (count / (ms / 1000)).toFixed(0).padStart(7);
  const line = (label, ms, count) => `${label.padEnd(44)} ${(ms / 1000).toFixed(1).padStart(8)} s  ${rate(count, ms)} records/s`;
  console.log(line(`migrate v10 -> v11 (${r.migrated} records)`, r.migrateMs, r.migrated));
  console.log(line('  peer: the same records written once (seed)', r.seedMs, r.count));
  console.log(`${'pre-flight estimate'.padEnd(44)} ${(r.estimateMs / 1000).toFixed(1).padStart(8)} s  (dry run of 100: ${r.sampleWallTimeMs} ms, of it moving the records ${r.sampleCopyMs} ms; ${r.toMigrate} to migrate)`);
  console.log(`${"the size-based estimate (memory, no encryption)".padEnd(44)} ${(r.partEstimateMs / 1000).toFixed(1).padStart(8)} s  (dry run of 100: ${r.partSampleWallTimeMs} ms)`);
  const ratio = r.migrateMs / Math.max(1, r.estimateMs);
  console.log(`real / estimate: ${ratio.toFixed(2)} -> ${ratio <= 2 && ratio >= 0.5 ? 'within a factor of 2' : 'OUTSIDE a factor of 2'}`);
  const partRatio = r.migrateMs / Math.max(1, r.partEstimateMs);
  console.log(`real / size-based estimate: ${partRatio.toFixed(2)} -> ${partRatio <= 2 && partRatio >= 0.5 ? 'within a factor of 2' : 'OUTSIDE a factor of 2'}`);
  if (r.migrated !== r.count) throw new Error(`migrated ${r.migrated} of ${r.count}`);
} finally {
  await context.close();
  rmSync(userDataDir, { recursive: true, force: true });
  rmSync(outDir, { recursive: true, force: true });
}
