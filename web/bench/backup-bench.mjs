// Backup and restore benchmark in Chromium (not part of CI): a clinic of N patients with two
// visits each, stored encrypted in IndexedDB, backed up through the shell's fs operations
// (morvid-node's test bridge), read back frame by frame, and restored in full; each figure beside
// its floor or peer measured in the same run: the same bytes written through the fs plug-in without
// database or cipher (raw, and as base64 text as the desktop shell's script messages carry them), and the independent Python reader (python3-cryptography) on the same file.
//   native/tests/netns-run node bench/backup-bench.mjs [patients]     (default 200000)
// BACKUP_BENCH_RESTORE=0 leaves out the full restore (the longest step at full size). The load
// averages are printed with the figures: the floors move with the machine's load.
import { execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { readFile as readFileAsync } from 'node:fs/promises';
import { createServer } from 'node:http';
import { loadavg, tmpdir } from 'node:os';
import { extname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { build } from 'vite';
import { bridgeInitScript, startBridgeNode } from '../e2e/bridge-node.mjs';

const here = fileURLToPath(new URL('.', import.meta.url));
const patients = Number(process.argv[2] ?? 200_000);
const PASSWORD = '1d5f9b3e7a2c6d0f4b8e1a5c9d3f7b2e1d5f9b3e7a2c6d0f4b8e1a5c9d3f7b2e';
const PASSPHRASE = 'bench-clinic-password';
const TYPES = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.map': 'application/json' };

const outDir = mkdtempSync(join(tmpdir(), 'morvid-backup-bench-page-'));
await build({ configFile: resolve(here, 'fixtures/backup-bench-vite.config.ts'), build: { outDir } });
const home = mkdtempSync(join(tmpdir(), 'morvid-backup-bench-home-'));
const node = await startBridgeNode({ env: { HOME: home } });
const userDataDir = mkdtempSync(join(tmpdir(), 'morvid-backup-bench-'));
const context = await chromium.launchPersistentContext(userDataDir, {
  executablePath: '/usr/bin/chromium',
  args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync', '--enable-precise-memory-info', '--js-flags=--expose-gc'],
});
// The page comes from a real server on 127.0.0.1: a page that Playwright fulfils itself has no
// address, counts as public to Chromium's local-network-access checks, and may then not open the
// bridge's loopback WebSocket ("bridge connection failed").
const server = createServer(async (req, res) => {
  const file = resolve(outDir, decodeURIComponent(new URL(req.url, 'http://x').pathname).replace(/^\/__backup-bench\//, ''));
  try {
    if (!file.startsWith(outDir)) throw new Error('outside');
    const body = await readFileAsync(file);
    res.writeHead(200, { 'content-type': TYPES[extname(file)] ?? 'application/octet-stream' }).end(body);
  } catch {
    res.writeHead(404).end();
  }
});
await new Promise((ready) => server.listen(0, '127.0.0.1', ready));
const pageOrigin = `http://127.0.0.1:${server.address().port}`;
const mb = (bytes) => bytes / 1_048_576;
// BACKUP_BENCH_PROFILE=<folder>: a CPU profile of each step of the page (Chrome DevTools format).
const profileDir = process.env.BACKUP_BENCH_PROFILE;
let cdp = null;
async function profiled(name, step) {
  if (!cdp) return step();
  await cdp.send('Profiler.start');
  try {
    return await step();
  } finally {
    const { profile } = await cdp.send('Profiler.stop');
    writeFileSync(join(profileDir, `${name}.cpuprofile`), JSON.stringify(profile));
  }
}
const line = (label, m, bytes) =>
  `${label.padEnd(34)} ${(m.ms / 1000).toFixed(1).padStart(7)} s  ${bytes ? (mb(bytes) / (m.ms / 1000)).toFixed(1).padStart(6) + ' MB/s' : '           '}  peak heap ${m.peakHeapMb.toFixed(0)} MB (at start ${m.baseHeapMb.toFixed(0)} MB)`;
try {
  const page = await context.newPage();
  page.setDefaultTimeout(0);
  if (profileDir) {
    mkdirSync(profileDir, { recursive: true });
    cdp = await context.newCDPSession(page);
    await cdp.send('Profiler.enable');
    await cdp.send('Profiler.setSamplingInterval', { interval: 500 });
  }
  await page.addInitScript({ content: bridgeInitScript(node) });
  // The writer's own account of its waits (for the database walk on the disk, the disk on the sealer).
  page.on('console', async (message) => {
    if (!message.text().includes('v2-native-write')) return;
    const fields = await message.args()[1]?.jsonValue().catch(() => null);
    if (fields) console.log(`  writer waited: walk for writes ${fields.waitedForWritesMs} ms, writes for seals ${fields.waitedForSealsMs} ms`);
  });
  await page.goto(`${pageOrigin}/__backup-bench/backup-bench-page.html`);
  await page.waitForFunction(() => document.getElementById('state')?.textContent === 'ready');
  const s = (fn, arg) => page.evaluate(fn, arg);
  const folder = join(home, 'Documents', 'Morvid', 'backups');
  mkdirSync(folder, { recursive: true });
  const file = join(folder, 'morvid-backup-2026-01-01-000000.morvid');
  console.log(`backup benchmark, ${await s(() => navigator.userAgent.match(/Chrome\/[\d.]+/)?.[0])}, ${patients} patients, ${patients * 2} visits, IndexedDB with field encryption`);
  await s((pw) => window.__backupBench.openDb(pw), PASSWORD);
  const seedMs = await s(([n]) => window.__backupBench.seed(n, 2), [patients]);
  console.log(`seed (setup, not a figure): ${(seedMs / 1000).toFixed(1)} s; load average ${loadavg().map((l) => l.toFixed(2)).join(', ')}`);

  const written = await profiled('write', () => s(([p, k]) => window.__backupBench.backup(p, k), [file, PASSPHRASE]));
  const size = statSync(file).size;
  console.log(`backup file: ${mb(size).toFixed(1)} MB`);
  console.log(line('write backup', written, size));
  const bridgeBytes = await s(() => typeof window.__MORVID__?.invokeWithBytes === 'function');
  const raw = await s(([p, n]) => window.__backupBench.rawWrite(p, n), [join(folder, 'raw.bin'), size]);
  console.log(line(`  floor: same bytes through fs${bridgeBytes ? ' (raw)' : ''}`, raw, size));
  if (bridgeBytes) {
    const raw64 = await s(([p, n]) => window.__backupBench.rawWrite(p, n, true), [join(folder, 'raw64.bin'), size]);
    console.log(line('  floor: same bytes through fs (base64)', raw64, size));
  }
  const dbRead = await profiled('database-read', () => s(() => window.__backupBench.databaseRead()));
  console.log(line(`  floor: database read alone (${dbRead.value})`, dbRead, size));
  const read = await profiled('read', () => s(([p, k]) => window.__backupBench.readBack(p, k), [file, PASSPHRASE]));
  console.log(line(`read back (${read.value} records)`, read, size));
  const rawRead = await s((p) => window.__backupBench.rawRead(p), file);
  console.log(line('  floor: same bytes read through fs', rawRead, size));
  const t0 = performance.now();
  execFileSync('/usr/bin/python3', [resolve(here, '../tests/backup/backup_v2.py'), 'decode', file, PASSPHRASE], { stdio: ['ignore', 'ignore', 'inherit'] });
  const pyMs = performance.now() - t0;
  console.log(`${'  peer: python3-cryptography reader'.padEnd(34)} ${(pyMs / 1000).toFixed(1).padStart(7)} s  ${(mb(size) / (pyMs / 1000)).toFixed(1).padStart(6)} MB/s`);
  const whole = await s(() => window.__backupBench.wholeCollectionRead());
  console.log(line('pending migration: patients whole', whole));
  if (process.env.BACKUP_BENCH_RESTORE !== '0') {
    const restored = await profiled('restore', () => s(([p, k]) => window.__backupBench.restore(p, k, 'full'), [file, PASSPHRASE]));
    console.log(line(`restore full (${restored.value.restored} records)`, restored, size));
  }
  console.log(`load average at the end ${loadavg().map((l) => l.toFixed(2)).join(', ')}`);
  console.log(`target: 200 MB backup in under 60 s -> ${(written.ms / 1000) * (200 / Math.max(1, mb(size))) < 60 ? 'met' : 'MISSED'} (scaled to 200 MB)`);
} finally {
  await context.close();
  server.close();
  await node.stop();
  rmSync(userDataDir, { recursive: true, force: true });
  rmSync(home, { recursive: true, force: true });
  rmSync(outDir, { recursive: true, force: true });
}
