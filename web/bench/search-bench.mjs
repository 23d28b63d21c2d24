// Patient search benchmark in Chromium (not part of CI): the application's search-index worker over
// N synthetic patients stored encrypted in IndexedDB. Prints, each beside its peer or floor:
//   index build from the database (the full read through the index source, the worker building from
//   each batch as it is read), from the stored projection of the search fields beside the same build
//   reading the whole patient documents (the path before the projection), each in a fresh worker;
//   --repeat runs the pair twice, in turned-around order the second time,
//   build from the serialised index (beside JSON.parse of the same text),
//   search round trips p50/p95/p99 over a fixed set of 1,000 queries (beside the empty-query
//   messaging floor and a plain scan of every document on the page's thread),
//   duplicate-candidate requests of 1 and 100 rows, and the worker's heap (beside an empty worker).
//   node bench/search-bench.mjs [patients] [--no-db]      (default 200000, from the database)
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';
import { buildSearchFixture, openSearchFixture } from '../e2e/patients-fixture/fixture.mjs';

const PASSWORD = '7f3e9a1c5b2d8e4f6a0c9b3e7d1f5a8c7f3e9a1c5b2d8e4f6a0c9b3e7d1f5a8c';
const args = process.argv.slice(2);
// --no-db: index generated documents directly (quick runs of the search figures alone).
const fromDatabase = !args.includes('--no-db');
const count = Number(args.find((a) => /^\d+$/.test(a)) ?? 200_000);
const QUERIES = 1000;

const userDataDir = mkdtempSync(join(tmpdir(), 'morvid-search-bench-'));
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
    '--enable-precise-memory-info',
    '--js-flags=--expose-gc',
  ],
});
const ms = (n) => `${n.toFixed(1)} ms`;
const mb = (n) => `${(n / 1048576).toFixed(1)} MB`;

async function workerHeap(page) {
  const measured = await page.evaluate(() => window.__search.memory());
  return measured ? measured.worker : NaN;
}

try {
  const outDir = await buildSearchFixture();
  const page = await openSearchFixture(context, 'http://127.0.0.1:9/', outDir);
  page.setDefaultTimeout(0);
  const s = (fn, arg) => page.evaluate(fn, arg);
  const version = await s(() => navigator.userAgent.match(/Chrome\/[\d.]+/)?.[0] ?? navigator.userAgent);
  console.log(`patient search benchmark, ${version}, ${count} patients, IndexedDB with field encryption`);

  await s(() => window.__search.startWorker());
  await s(() => window.__search.settle());
  const emptyHeap = await workerHeap(page);

  if (fromDatabase) {
    await s((pw) => window.__search.openDb(pw, 'bench_search'), PASSWORD);
    const seedMs = await s((n) => window.__search.seed(n, 20240601), count);
    console.log(`seed (setup, not a figure): ${(seedMs / 1000).toFixed(1)} s`);
    const buildOnce = async (fromDocuments) => {
      await s(() => window.__search.startWorker());
      const built = await s((fromDocuments) => window.__search.buildFromDatabase({ fromDocuments }), fromDocuments);
      if (built.done?.count !== count) throw new Error(`built ${JSON.stringify(built.done)}`);
      const label = fromDocuments ? 'peer: the same build reading whole documents' : 'build from the database (projection)';
      console.log(`${label.padEnd(46)} ${ms(built.totalMs).padStart(11)}  (read of the live patients ${ms(built.readMs)}, the worker's build fed during it; the rest after the read ${ms(built.buildMs)})`);
      return built.totalMs;
    };
    const order = args.includes('--repeat') ? [true, false, false, true] : [true, false];
    const figures = { true: [], false: [] };
    for (const fromDocuments of order) figures[fromDocuments].push(await buildOnce(fromDocuments));
    for (const table of ['projection', 'docs']) {
      const floor = await s((table) => window.__search.rawReadFloor(table), table);
      console.log(`  floor: IndexedDB getAll of the ${table === 'docs' ? 'documents' : 'projection'}, ${floor.rows} ${table === 'docs' ? 'rows' : 'entries'}, nothing done with them: ${ms(floor.ms)} (${Math.round(floor.rows / (floor.ms / 1000))}/s)`);
    }
    const best = (list) => Math.min(...list);
    console.log(`build from the database: ${ms(best(figures.false))} against ${ms(best(figures.true))} reading whole documents (${(best(figures.true) / best(figures.false)).toFixed(2)}x); target <= 20 s -> ${best(figures.false) <= 20000 ? 'met' : 'MISSED'}`);
    // The search figures below use the projection's build (the last one run of it).
    if (order[order.length - 1]) await buildOnce(false);
  } else {
    const built = await s(([n, seed]) => window.__search.buildGenerated(n, seed), [count, 20240601]);
    if (built.done?.count !== count) throw new Error(`built ${JSON.stringify(built.done)}`);
    console.log(`worker build from generated documents (no database): ${ms(built.buildMs)}`);
  }
  const builtHeap = await workerHeap(page);
  console.log(`worker memory after build:  ${mb(builtHeap)}  (empty worker ${mb(emptyHeap)})`);

  const lat = await s(([n, seed]) => window.__search.searchLatencies(n, seed), [QUERIES, 7]);
  const scan = await s(([n, seed]) => window.__search.linearScan(n, seed), [QUERIES, 7]);
  const row = (label, r) => `${label.padEnd(28)} p50 ${ms(r.p50).padStart(9)}  p95 ${ms(r.p95).padStart(9)}  p99 ${ms(r.p99).padStart(9)}  max ${ms(r.max).padStart(9)}`;
  console.log(row(`search (${QUERIES} queries)`, lat.search) + `  mean hits ${lat.meanHits.toFixed(1)}`);
  console.log(row('  floor: empty-query trip', lat.floor));
  console.log(row('  peer: plain scan, names', scan));

  const dedup1 = await s(() => window.__search.dedupLatency(1, 200, 11));
  const dedup100 = await s(() => window.__search.dedupLatency(100, 20, 13));
  console.log(row('dedup-candidates, 1 row', dedup1));
  console.log(row('dedup-candidates, 100 rows', dedup100));

  const cached = await s(() => window.__search.rebuildFromCache());
  if (cached.done?.count !== count) throw new Error(`cache load ${JSON.stringify(cached.done)}`);
  const cachedHeap = await workerHeap(page);
  const library = await s(() => window.__search.rebuildFromLibraryFormat());
  if (library.done?.count !== count) throw new Error(`library-format load ${JSON.stringify(library.done)}`);
  console.log(
    `build from the serialised index: ${ms(cached.loadMs)}  (JSON.parse of the same ${(cached.jsonChars / 1e6).toFixed(1)} M characters ${ms(cached.parseMs)}; serialize ${ms(cached.serializeMs)}; peer: the same index in the full-text library's own format, ${(library.jsonChars / 1e6).toFixed(1)} M characters, ${ms(library.loadMs)})`,
  );
  console.log(`worker memory after cache load: ${mb(cachedHeap)}`);
  console.log(`targets: search p95 < 50 ms -> ${lat.search.p95 < 50 ? 'met' : 'MISSED'}; build from cache < 3 s -> ${cached.loadMs < 3000 ? 'met' : 'MISSED'}`);
  if (fromDatabase) await s(() => window.__search.removeDb());
} finally {
  await context.close();
  rmSync(userDataDir, { recursive: true, force: true });
}
