// Scheduling benchmark in Chromium (not part of CI): a clinic of 50 doctors and 100,000 appointments
// (two years around today, 5,000 patients) in the encrypted database. Reports the appointments
// calendar's week view (opened on today, which reads today's whole week as the page does, switched
// to the week, then the next week, a new read) for all doctors
// and for one, and the dashboard's figures and cards, each from the action until the screen stops
// changing; beside each, the same reads run directly on the database and the calendar drawing the
// same week from memory. Target: each under 200 ms. Each figure is the median of `runs` rounds
// (after one warm-up), a round measuring the floor and then the screen, so that a figure and its
// floor share the machine's load; the spread of the screen's figure is printed beside it.
//   node bench/schedule-bench.mjs [appointments] [doctors] [days] [runs]   (default 100000 50 730 5)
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
const runs = Math.max(1, numbers[3] ?? 5);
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
const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const mid = sorted.length >> 1;
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
};
const spread = (values) => `(${Math.round(Math.min(...values))}–${Math.round(Math.max(...values))})`;
/** The median of each field over the rounds, and the rounds' values of each. */
const summary = (rounds) => {
  const out = { all: {} };
  for (const k of Object.keys(rounds[0])) {
    out.all[k] = rounds.map((r) => r[k]);
    out[k] = median(out.all[k]);
  }
  return out;
};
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
    await b('weekView', one); // warm: the first mount runs the calendar's code for the first time
    const readRounds = [];
    const viewRounds = [];
    const drawnRounds = [];
    for (let r = 0; r < runs; r++) {
      await b('forgetCachedQueries');
      readRounds.push(await b('weekReads', one));
      await b('forgetCachedQueries');
      viewRounds.push(await b('weekView', one));
      drawnRounds.push(await b('weekFromMemory', one));
    }
    const [reads, v, drawn] = [summary(readRounds), summary(viewRounds), summary(drawnRounds)];
    console.log(`week view, ${label}: ${v.shown} appointments (${v.events} drawn, the rest behind "+n"); medians of ${runs} rounds`);
    console.log(`  switch to the week     ${ms(v.weekMs)} ${spread(v.all.weekMs)}   floor: the week's reads alone ${ms(reads.readsMs)} (query ${Math.round(reads.queryMs)} ms); the calendar drawing it from memory ${ms(drawn.weekMs)}`);
    console.log(`  next week (a new read) ${ms(v.nextWeekMs)} ${spread(v.all.nextWeekMs)}   floor: its reads ${ms(reads.readsMs)} + drawing ${ms(drawn.weekMs)}`);
    console.log(`  open on today (day)    ${ms(v.dayMs)} ${spread(v.all.dayMs)}   (reads the whole week)`);
    verdicts.push(`week view (${label}) ${Math.round(v.weekMs)} ms ${v.weekMs < 200 ? 'met' : 'MISSED'}`);
  }
  await b('forgetCachedQueries');
  const expected = (await b('dashboardReads')).today;
  await b('forgetCachedQueries');
  await b('dashboard', expected); // warm
  const floorRounds = [];
  const dashRounds = [];
  for (let r = 0; r < runs; r++) {
    await b('forgetCachedQueries');
    floorRounds.push(await b('dashboardReads'));
    await b('forgetCachedQueries');
    dashRounds.push(await b('dashboard', expected));
  }
  const [dr, d] = [summary(floorRounds), summary(dashRounds)];
  console.log(`dashboard: ${d.appointments} appointments today, ${d.patients} patients, ${d.slotsTotal} free slots; medians of ${runs} rounds`);
  console.log(`  figures and cards      ${ms(d.ms)} ${spread(d.all.ms)}   floor: its ${dr.reads} reads run directly ${ms(dr.ms)}`);
  verdicts.push(`dashboard ${Math.round(d.ms)} ms ${d.ms < 200 ? 'met' : 'MISSED'}`);
  console.log(`targets (each < 200 ms): ${verdicts.join('; ')}`);
  await b('close');
} finally {
  await context.close();
  rmSync(userDataDir, { recursive: true, force: true });
  rmSync(outDir, { recursive: true, force: true });
}
