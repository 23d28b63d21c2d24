// Full restore benchmark in the desktop program's web engine (WebKitGTK 4.1; not part of CI), beside
// backup-bench.mjs: a clinic of N patients with two visits each, stored encrypted in IndexedDB, is
// backed up through the shell's fs operations (morvid-node's test bridge), then restored in full
// into an empty clinic database (a new computer) and once more over the same records (the restore
// card's road on a live clinic). Each figure beside its floors measured in the same run: the same
// records written through the database's storage write (field encryption, no file), and plain
// IndexedDB puts of rows of the same size. Target (issue 47): >= 2,000 records/s.
//   native/tests/netns-run node bench/restore-bench.mjs [patients]       (default 50000)
import { mkdirSync, mkdtempSync, rmSync, statSync } from 'node:fs';
import { readFile as readFileAsync } from 'node:fs/promises';
import { createServer } from 'node:http';
import { loadavg, tmpdir } from 'node:os';
import { extname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { build } from 'vite';
import { bridgeInitScript, startBridgeNode } from '../e2e/bridge-node.mjs';
import { openWebKitPage } from '../e2e/webkit-page.mjs';

const here = fileURLToPath(new URL('.', import.meta.url));
const patients = Number(process.argv[2] ?? 50_000);
const records = patients * 3;
const PASSWORD = '1d5f9b3e7a2c6d0f4b8e1a5c9d3f7b2e1d5f9b3e7a2c6d0f4b8e1a5c9d3f7b2e';
const PASSPHRASE = 'bench-clinic-password';
const TYPES = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.map': 'application/json' };
const load = () => loadavg().map((l) => l.toFixed(2)).join(', ');

const outDir = mkdtempSync(join(tmpdir(), 'morvid-restore-bench-page-'));
await build({ configFile: resolve(here, 'fixtures/backup-bench-vite.config.ts'), build: { outDir } });
const home = mkdtempSync(join(tmpdir(), 'morvid-restore-bench-home-'));
const node = await startBridgeNode({ env: { HOME: home }, timeoutMs: 600_000 });
const server = createServer(async (req, res) => {
  const file = resolve(outDir, decodeURIComponent(new URL(req.url, 'http://x').pathname).replace(/^\/__backup-bench\//, ''));
  try {
    if (!file.startsWith(outDir)) throw new Error('outside');
    res.writeHead(200, { 'content-type': TYPES[extname(file)] ?? 'application/octet-stream' }).end(await readFileAsync(file));
  } catch {
    res.writeHead(404).end();
  }
});
await new Promise((ready) => server.listen(0, '127.0.0.1', ready));
const url = `http://127.0.0.1:${server.address().port}/__backup-bench/backup-bench-page.html`;

const rate = (n, ms) => Math.round(n / (ms / 1000));
const line = (label, n, m) => `${label.padEnd(44)} ${(m.ms / 1000).toFixed(1).padStart(7)} s  ${String(rate(n, m.ms)).padStart(7)} records/s`;

let page;
try {
  page = await openWebKitPage({ url, initScript: bridgeInitScript(node) });
  await page.evaluate(async () => {
    for (let i = 0; i < 200 && document.getElementById('state')?.textContent !== 'ready'; i += 1) await new Promise((r) => setTimeout(r, 50));
  });
  const engine = await page.evaluate(() => navigator.userAgent.match(/AppleWebKit\/[\d.]+/)?.[0] ?? navigator.userAgent);
  const folder = join(home, 'Documents', 'Morvid', 'backups');
  mkdirSync(folder, { recursive: true });
  const file = join(folder, 'morvid-backup-2026-01-01-000000.morvid');
  console.log(`restore benchmark, WebKitGTK (${engine}), ${patients} patients + ${patients * 2} visits = ${records} records, IndexedDB with field encryption`);
  console.log(`load average at the start ${load()}`);
  await page.evaluate((pw) => window.__backupBench.openDb(pw), PASSWORD);
  const seedMs = await page.evaluate((n) => window.__backupBench.seed(n, 2), patients);
  console.log(`seed (setup, not a figure): ${(seedMs / 1000).toFixed(1)} s`);
  const written = await page.evaluate(([p, k]) => window.__backupBench.backup(p, k), [file, PASSPHRASE]);
  console.log(`backup file: ${(statSync(file).size / 1_048_576).toFixed(1)} MB, written in ${(written.ms / 1000).toFixed(1)} s`);

  // A new computer: the same file restored in full into an empty clinic database.
  await page.evaluate((pw) => window.__backupBench.openEmptyDb(pw, 'restore_bench_new'), PASSWORD);
  const fresh = await page.evaluate(([p, k]) => window.__backupBench.restore(p, k, 'full'), [file, PASSPHRASE]);
  console.log(line(`restore full, empty database (${fresh.value.restored} new)`, records, fresh));
  // The restore card on a live clinic: the same records again, each one overwritten.
  const over = await page.evaluate(([p, k]) => window.__backupBench.restore(p, k, 'full'), [file, PASSPHRASE]);
  console.log(line(`restore full, over the same records (${over.value.updated + over.value.restored})`, records, over));

  // Floors, same engine, same run.
  await page.evaluate((pw) => window.__backupBench.openEmptyDb(pw, 'restore_bench_floor'), PASSWORD);
  const dbWrite = await page.evaluate((n) => window.__backupBench.databaseWrite(n, 2), patients);
  console.log(line('  floor: database storage write, no file', records, dbWrite));
  const sizes = await page.evaluate(() => window.__backupBench.docBytes());
  const rowBytes = Math.round(((sizes.patients + 2 * sizes.visits) / 3) * 1.4); // field encryption: base64 ciphertext
  const idb = await page.evaluate(([n, b]) => window.__backupBench.rawIndexedDbWrite(n, b), [records, rowBytes]);
  console.log(line(`  floor: plain IndexedDB puts (${rowBytes} B rows)`, records, idb));
  console.log(`load average at the end ${load()}`);
  const best = rate(records, fresh.ms);
  console.log(`target: >= 2,000 records/s in WebKitGTK -> ${best >= 2000 ? 'met' : 'MISSED'} (${best} records/s into an empty database)`);
  console.log(`command: native/tests/netns-run node bench/restore-bench.mjs ${patients}`);
} finally {
  await page?.close();
  server.close();
  await node.stop();
  rmSync(home, { recursive: true, force: true });
  rmSync(outDir, { recursive: true, force: true });
}
