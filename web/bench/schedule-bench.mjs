// Scheduling benchmark in Chromium (not part of CI): a clinic of 50 doctors and 100,000 appointments
// (two years around today, 5,000 patients) in the encrypted database. Reports the appointments
// calendar's week view (opened on today, which reads today's whole week as the page does, switched
// to the week, then the next week, a new read) for all doctors
// and for one, and the dashboard's figures and cards, each from the action until the screen stops
// changing; beside each, the same reads run directly on the database and the calendar drawing the
// same week from memory. Target: each under 200 ms.
//   node bench/schedule-bench.mjs [appointments] [doctors] [days]      (default 100000 50 730)
// The appointments spread over `days` days around today: 10000 50 73 gives a week as busy as the
// full size's, seeded in a tenth of the time.
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { mkdtemp } from 'node:fs/promises';
import { build } from 'vite';
import { chromium } from 'playwright-core';
import { routeBenchPage } from './fixtures/bench-build.mjs';

const PASSWORD = '5c1a9e3d7b2f6a0c4e8d1b5f9a3c7e2d5c1a9e3d7b2f6a0c4e8d1b5f9a3c7e2d';
const numbers = process.argv.slice(2).filter((a) => /^\d+$/.test(a)).map(Number);
const appointments = numbers[0] ?? 100_000;
const doctors = numbers[1] ?? 50;
const days = numbers[2] ?? 730;
const patients = 5_000;
const here = fileURLToPath(new URL('.', import.meta.url));
const outDir = await mkdtemp(join(tmpdir(), 'morvid-schedule-bench-page-'));
await build({ configFile: resolve(here, 'fixtures/schedule-bench-vite.config.ts'), build: { outDir } });
const userDataDir = mkdtempSync(join(tmpdir(), 'morvid-schedule-bench-'));
const context = await chromium.launchPersistentContext(userDataDir, {
  executablePath: '/usr/bin/chromium',
  viewport: { width: 1440, height: 900 },
  args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync'],
});
const ms = (n) => `${Math.round(n)} ms`.padStart(8);
try {
  const page = await context.newPage();
  page.setDefaultTimeout(0);
  page.on('pageerror', (err) => console.error(`page error: ${err.message}`));
  await page.goto((await routeBenchPage(context, 'http://127.0.0.1:9/', outDir)).replace('bench-page.html', 'schedule-bench-page.html'));
  await page.waitForFunction(() => document.getElementById('state')?.textContent === 'ready');
  const b = (fn, ...args) => page.evaluate(([f, a]) => window.__scheduleBench[f](...a), [fn, args]);
  const version = await page.evaluate(() => navigator.userAgent.match(/Chrome\/[\d.]+/)?.[0]);
  const seeded = await b('seed', PASSWORD, doctors, appointments, patients, days);
  console.log(`scheduling benchmark, ${version}, ${doctors} doctors, ${appointments} appointments over ${days} days, ${patients} patients, encrypted IndexedDB`);
  console.log(`seed (setup, not a figure): ${(seeded.seedMs / 1000).toFixed(1)} s`);
  const verdicts = [];
  for (const one of [false, true]) {
    const label = one ? 'one doctor' : `all ${doctors} doctors`;
    // Every step starts without the database library's cached query results: each reads the store.
    await b('forgetCachedQueries');
    const reads = await b('weekReads', one);
    await b('forgetCachedQueries');
    await b('weekView', one); // warm: the first mount runs the calendar's code for the first time
    await b('forgetCachedQueries');
    const v = await b('weekView', one);
    const drawn = await b('weekFromMemory', one);
    console.log(`week view, ${label}: ${v.shown} appointments (${v.events} drawn, the rest behind "+n")`);
    console.log(`  switch to the week     ${ms(v.weekMs)}   floor: the week's reads alone ${ms(reads.readsMs)} (query ${Math.round(reads.queryMs)} ms); the calendar drawing it from memory ${ms(drawn.weekMs)}`);
    console.log(`  next week (a new read) ${ms(v.nextWeekMs)}   floor: its reads ${ms(reads.readsMs)} + drawing ${ms(drawn.weekMs)}`);
    console.log(`  open on today (day)    ${ms(v.dayMs)}   (reads the whole week)`);
    verdicts.push(`week view (${label}) ${Math.round(v.weekMs)} ms ${v.weekMs < 200 ? 'met' : 'MISSED'}`);
  }
  await b('forgetCachedQueries');
  const dr = await b('dashboardReads');
  await b('forgetCachedQueries');
  await b('dashboard', dr.today); // warm
  await b('forgetCachedQueries');
  const d = await b('dashboard', dr.today);
  console.log(`dashboard: ${d.appointments} appointments today, ${d.patients} patients, ${d.slotsTotal} free slots`);
  console.log(`  figures and cards      ${ms(d.ms)}   floor: its ${dr.reads} reads run directly ${ms(dr.ms)}`);
  verdicts.push(`dashboard ${Math.round(d.ms)} ms ${d.ms < 200 ? 'met' : 'MISSED'}`);
  console.log(`targets (each < 200 ms): ${verdicts.join('; ')}`);
  await b('close');
} finally {
  await context.close();
  rmSync(userDataDir, { recursive: true, force: true });
  rmSync(outDir, { recursive: true, force: true });
}
