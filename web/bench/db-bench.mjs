// Clinic database benchmark in Chromium (not part of CI): inserts per second and reads per second
// for 10,000 and 100,000 patient documents with field encryption, on the browser's IndexedDB.
//   node bench/db-bench.mjs [count ...]      (default: 10000 100000)
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';
import { buildDbFixture, openDbFixture, routeDbFixture } from '../e2e/fixtures/db-fixture.mjs';

const PASSWORD = '9b2e7c4a1f6d3e8b0a5c9f2e7d4b1a6c9b2e7c4a1f6d3e8b0a5c9f2e7d4b1a6c';
const BATCH = 1000;
const counts = process.argv.slice(2).map(Number).filter((n) => n > 0);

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
  const outDir = await buildDbFixture();
  // Nothing listens there: the fixture is served by interception on a secure (loopback) origin.
  const url = await routeDbFixture(context, 'http://127.0.0.1:9/', outDir);
  const page = await openDbFixture(context, url);
  page.setDefaultTimeout(0);
  const version = await page.evaluate(() => navigator.userAgent.match(/Chrome\/[\d.]+/)?.[0] ?? navigator.userAgent);
  console.log(`clinic database benchmark, ${version}, IndexedDB, field encryption on, batches of ${BATCH}`);
  console.log('documents   insert ms   inserts/s   read-all ms   reads/s   2 by id ms');
  for (const count of counts.length > 0 ? counts : [10_000, 100_000]) {
    const r = await page.evaluate(
      ({ pw, n, batch }) => window.__morvidDb.bench(pw, `bench_${n}`, n, batch),
      { pw: PASSWORD, n: count, batch: BATCH },
    );
    if (r.read !== count) throw new Error(`read ${r.read} of ${count}`);
    const perSec = (n, ms) => Math.round((n * 1000) / ms);
    console.log(
      [
        String(count).padStart(9),
        r.insertMs.toFixed(0).padStart(11),
        String(perSec(count, r.insertMs)).padStart(11),
        r.readMs.toFixed(0).padStart(13),
        String(perSec(count, r.readMs)).padStart(9),
        r.twoByIdMs.toFixed(1).padStart(12),
      ].join(' '),
    );
  }
} finally {
  await context.close();
  rmSync(userDataDir, { recursive: true, force: true });
}
