// A reception desk's day in the desktop program itself (WebKitGTK, the real native host), driven by
// WebDriver as staff use it, on a clinic of N patients, 2N visits and N/10 appointments:
//   - start-up: the password typed, then the time until the dashboard is usable (its figures and
//     the newest patients shown), over several starts of the program on the same data folder;
//   - the patients list (first visit of the page, then the next visits), a search by name and by the
//     phone's last four digits (from the end of the search box's 300 ms pause after typing), opening a
//     patient (the record with its visits), saving a visit, the appointments page, booking an
//     appointment, the walk-in queue and adding a walk-in;
//   - each process's resident memory (the program, its web process, its network process) after the
//     unlock and after the day, the data folder's size on disk, and the machine's load beside each
//     figure (the machine may be shared: medians of several rounds).
// Each time is taken in the page (performance.now) from the action to the first moment the result
// is on screen, polled every 10 ms.
//
// The clinic is built once per size through the program's own storage (a seed script run inside the
// program's page: fixtures/clinic-seed.ts) and kept in its data folder; later runs reuse it.
//
//   web/bench/clinic-day.sh [--patients N] [--rounds R] [--starts S] [--rebuild]
// (runs this under a network namespace, Xvfb and a session bus of its own; see that script).
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { loadavg } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { build } from 'vite';
import { Session, sleep, startDriver, waitFor } from '../e2e/desktop/webdriver.mjs';
import { createClinic, addDoctorWorkingEveryDay, folderEnv, go, pressKey, T, tid } from '../e2e/desktop/steps.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const root = resolve(here, '../..');

function arg(name, fallback) {
  const i = process.argv.indexOf(name);
  return i >= 0 ? process.argv[i + 1] : fallback;
}

const PATIENTS = Number(arg('--patients', '20000'));
const VISITS = PATIENTS * 2;
const APPOINTMENTS = Math.max(160, Math.floor(PATIENTS / 10));
const ROUNDS = Number(arg('--rounds', '5'));
const STARTS = Number(arg('--starts', '3'));
// Minutes left idle after the day, then the log lines written meanwhile, by kind, per hour.
const IDLE_MINUTES = Number(arg('--idle', '0'));
const BIN = resolve(arg('--bin', join(root, 'build/native/src/app/morvid')));
const DATA = resolve(arg('--data', `/var/tmp/morvid-clinic-day-${PATIENTS}`));
const PASSWORD = 'clinic-day-bench-2024';
const SEED_BATCH = 2000;
// Per-step limits of the driver, generous for a loaded machine.
const LONG = 30 * 60_000;

// The bench's synthetic patients (fixtures/docs.ts): full name, phone of patient i.
const FIRST = ['محمد', 'أحمد', 'فاطمة', 'مريم', 'علي', 'خالد', 'سارة', 'ليلى', 'يوسف', 'نور'];
const FATHER = ['عبد الله', 'حسن', 'إبراهيم', 'سعيد', 'مصطفى', 'عمر'];
const fullNameOf = (i) => `${FIRST[i % 10]} ${FATHER[(i >> 3) % 6]} ${FIRST[(i >> 5) % 10]} ${i}`;
const phoneOf = (i) => `09${String(44_000_000 + (i % 50_000_000)).padStart(8, '0')}`;

/** Patients to look for: spread over the clinic, none among the newest page, phone endings that are no year. */
function targets(count) {
  const out = [];
  for (let k = 1; out.length < count; k++) {
    let i = Math.floor((PATIENTS * k) / (count + 2)) + 37 * k;
    while (/^(19|20)/.test(phoneOf(i).slice(-4))) i += 1;
    out.push(i);
  }
  return out;
}

const load = () => loadavg()[0].toFixed(1);
const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length === 0 ? NaN : s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};
const fmt = (ms) => `${Math.round(ms)} ms`;

/** Resident memory of the program and its web engine's processes (all beneath the driver). */
function memory(driverPid) {
  const rows = execFileSync('ps', ['-e', '-o', 'pid=,ppid=,rss=,args='], { encoding: 'utf8' })
    .trim()
    .split('\n')
    .map((line) => {
      const m = line.trim().match(/^(\d+)\s+(\d+)\s+(\d+)\s+(.*)$/);
      return m ? { pid: Number(m[1]), ppid: Number(m[2]), rss: Number(m[3]) * 1024, args: m[4] } : null;
    })
    .filter(Boolean);
  const under = new Set([driverPid]);
  for (let grew = true; grew; ) {
    grew = false;
    for (const r of rows) if (!under.has(r.pid) && under.has(r.ppid)) (under.add(r.pid), (grew = true));
  }
  const out = { program: 0, web: 0, network: 0 };
  for (const r of rows) {
    if (!under.has(r.pid) || r.pid === driverPid) continue;
    if (/WebKitWebProcess/.test(r.args)) out.web += r.rss;
    else if (/WebKitNetworkProcess/.test(r.args)) out.network += r.rss;
    else if (r.args.startsWith(BIN) || /\/morvid(\s|$)/.test(r.args)) out.program += r.rss;
  }
  out.total = out.program + out.web + out.network;
  return out;
}

const mb = (bytes) => `${Math.round(bytes / 1_048_576)} MB`;
const memText = (m) => `program ${mb(m.program)}, web process ${mb(m.web)}, network process ${mb(m.network)}; all ${mb(m.total)}`;

function du(path) {
  try {
    return Number(execFileSync('du', ['-sb', path], { encoding: 'utf8' }).split('\t')[0]);
  } catch {
    return 0;
  }
}

/**
 * Where the clinic's bytes lie on disk: each IndexedDB database of the program (one SQLite file per
 * collection and schema version), grouped, and for the patients and visits the stored documents
 * apart from their index entries. Needs the sqlite3 command (read-only opens); without it, none.
 */
function diskBreakdown(dataDir) {
  const root = join(dataDir, 'data/com.morvid.clinic/webview/databases/indexeddb/v1');
  let files;
  try {
    files = execFileSync('find', [root, '-name', 'IndexedDB.sqlite3*', '-printf', '%s %p\n'], { encoding: 'utf8' }).trim().split('\n');
  } catch {
    return null;
  }
  const sql = (file, query) => execFileSync('sqlite3', ['-readonly', `file:${file}?mode=ro`, query], { encoding: 'utf8' }).trim();
  const groups = new Map();
  const add = (group, field, bytes) => {
    const g = groups.get(group) ?? { files: 0, wal: 0, records: 0, indexes: 0 };
    g[field] += bytes;
    groups.set(group, g);
  };
  for (const line of files) {
    const [size, path] = [Number(line.split(' ')[0]), line.slice(line.indexOf(' ') + 1)];
    const db = path.replace(/-(wal|shm)$/, '');
    let name;
    try {
      name = sql(db, "select value from IDBDatabaseInfo where key='DatabaseName'").replace(/\0/g, '');
    } catch {
      return null;
    }
    const collection = name.replace(/^rxdb-dexie-morvid_clinic--\d+--/, '');
    const group = collection.startsWith('rx-replication-meta-') ? 'replication checkpoints and rows' : name.startsWith('rxdb-dexie-morvid_clinic') ? collection : `other (${name})`;
    if (path.endsWith('-wal')) add(group, 'wal', size);
    else if (path.endsWith('-shm')) continue;
    else {
      add(group, 'files', size);
      if (['patients', 'visits', 'appointments', 'auditLogs'].includes(collection)) {
        for (const row of sql(db, 'select name, sum(pgsize) from dbstat group by name').split('\n')) {
          const [table, bytes] = row.split('|');
          if (table === 'Records' || table === 'RecordsIndex') add(group, 'records', Number(bytes));
          else if (table.startsWith('IndexRecords')) add(group, 'indexes', Number(bytes));
        }
      }
    }
  }
  return [...groups].sort((a, b) => b[1].files - a[1].files);
}

/** The page's timing helpers: a watcher armed before an action, and the time of the last keystroke. */
const HELPERS = `
  if (!window.__bench) {
    const b = (window.__bench = { result: null, lastInput: 0, t0: 0 });
    document.addEventListener('input', () => { b.lastInput = performance.now(); }, true);
    b.arm = (sel, text, absent) => {
      const t0 = performance.now();
      const token = {};
      b.t0 = t0; b.result = null; b.token = token;
      const shown = () => {
        if (absent && document.querySelector(absent)) return false;
        for (const el of document.querySelectorAll(sel)) if (!text || el.innerText.includes(text)) return true;
        return false;
      };
      const tick = () => {
        if (b.token !== token) return;
        if (shown()) { const at = performance.now(); b.result = { ms: at - t0, sinceInput: b.lastInput ? at - b.lastInput : null }; return; }
        setTimeout(tick, 10);
      };
      tick();
    };
  }`;

async function helpers(s) {
  await s.execute(HELPERS);
}

/** Arms the watcher, runs the action, waits for what it shows; the page's own timing. */
async function timed(s, { sel, text = null, absent = null }, action, timeout = 120_000) {
  await helpers(s);
  await s.execute('window.__bench.arm(arguments[0], arguments[1], arguments[2]);', [sel, text, absent]);
  await action();
  return waitFor(() => s.execute('return window.__bench.result;'), { timeout, interval: 50, what: `${sel}${text ? ` with "${text}"` : ''}` });
}

/** Patient i chosen in the booking or walk-in dialog's patient picker, found by name. */
async function pickPatient(s, i) {
  await s.type(tid('booking-patient-search'), `${FIRST[i % 10]} ${i}`);
  const option = `[...document.querySelectorAll('[data-testid="booking-patient-option"]')].find((o) => o.innerText.includes(arguments[0]))`;
  await waitFor(() => s.execute(`return Boolean(${option});`, [fullNameOf(i)]), { timeout: T, what: 'the patient in the picker' });
  await s.execute(`${option}.click();`, [fullNameOf(i)]);
  await s.waitFor(tid('booking-patient-card'), T);
}

/** Waits until the program launched by the driver has ended (a second start meanwhile only shows the first's window). */
async function programEnded(driver) {
  await waitFor(() => memory(driver.pid).program === 0, { timeout: 120_000, interval: 250, what: 'the program to end' });
}

async function setScriptTimeout(s, ms) {
  await s.cmd('POST', '/timeouts', { script: ms });
}

async function buildSeedScript() {
  const outDir = join(DATA, 'seed-build');
  await build({ configFile: join(here, 'fixtures/clinic-seed-vite.config.ts'), build: { outDir } });
  return readFileSync(join(outDir, 'clinic-seed.js'), 'utf8');
}

/** The clinic, once: a new clinic with one doctor working every day, then the seeded records. */
async function buildClinic(driver) {
  console.log(`building the clinic of ${PATIENTS} patients, ${VISITS} visits, ${APPOINTMENTS} appointments in ${DATA} (kept for later runs)`);
  const seed = await buildSeedScript();
  let s = await Session.start(driver, BIN);
  await createClinic(s, PASSWORD);
  await addDoctorWorkingEveryDay(s, 'د. سامي الحلبي');
  // The appointment types of the doctor are made in the background after the open.
  await sleep(3000);
  await s.end();
  await programEnded(driver);

  // Again at the password screen: the seed opens the database before the program does.
  s = await Session.start(driver, BIN);
  await s.waitFor(tid('unlock-form'), 120_000);
  await setScriptTimeout(s, LONG);
  await s.execute(seed);
  const opened = await s.evaluate('return await window.__clinicSeed.open(args[0], args[1]);', [PASSWORD, PATIENTS]);
  console.log(`  clinic ${opened.clinicId}, doctor ${opened.doctorId}`);
  const started = Date.now();
  for (const [what, total, call] of [
    ['patients', PATIENTS, 'addPatients'],
    ['visits', VISITS, 'addVisits'],
    ['appointments', APPOINTMENTS, 'addAppointments'],
  ]) {
    const t = Date.now();
    for (let from = 0; from < total; from += SEED_BATCH) {
      const to = Math.min(total, from + SEED_BATCH);
      await s.evaluate(`return await window.__clinicSeed.${call}(args[0], args[1], args[2]);`, [from, to, total]);
      if ((to / SEED_BATCH) % 10 === 0 || to === total) process.stdout.write(`  ${what} ${to}/${total} (${Math.round((to - 0) / ((Date.now() - t) / 1000))} a second, load ${load()})\n`);
    }
  }
  await s.evaluate('await window.__clinicSeed.close();');
  console.log(`  seeded in ${((Date.now() - started) / 1000).toFixed(0)} s`);
  await s.end();
  await programEnded(driver);
  writeFileSync(join(DATA, 'clinic.json'), JSON.stringify({ patients: PATIENTS, visits: VISITS, appointments: APPOINTMENTS, builtAt: new Date().toISOString() }));
}

/** One start of the program: the password, then the dashboard with its figures and newest patients. */
async function start(driver) {
  const s = await Session.start(driver, BIN);
  await s.waitFor(tid('unlock-form'), 120_000);
  await helpers(s);
  await s.type(tid('password-input'), PASSWORD);
  // From the click on unlock to the dashboard with the newest patients listed.
  await s.execute('window.__bench.arm(arguments[0], null, null);', [tid('recent-patient')]);
  await s.click(tid('password-submit'));
  const r = await waitFor(() => s.execute('return window.__bench.result;'), { timeout: 180_000, interval: 50, what: 'the dashboard' });
  // The patient figure, shown in the locale's digits, is the count of the clinic.
  const figure = await waitFor(
    () => s.execute(`const t = document.querySelector('[data-testid="stat-total-patients"]')?.innerText ?? ''; return /[1-9\u0661-\u0669]/.test(t) ? t : null;`),
    { timeout: T, what: 'the patient figure' },
  );
  const figureMs = await s.execute('return performance.now() - window.__bench.t0;');
  return { s, ms: r.ms, figure, figureMs };
}

/** How many times the log holds `text`. */
function logCount(logFile, text) {
  return existsSync(logFile) ? readFileSync(logFile, 'utf8').split(text).length - 1 : 0;
}

function smokeLines(logFile) {
  if (!existsSync(logFile)) return [];
  return readFileSync(logFile, 'utf8')
    .split('\n')
    .filter((l) => l.includes('"smokeTest"') && l.includes('"complete"'))
    .map((l) => Number(l.match(/"durationMs":\s*(\d+)/)?.[1]));
}

async function main() {
  if (process.argv.includes('--rebuild')) rmSync(DATA, { recursive: true, force: true });
  mkdirSync(DATA, { recursive: true });
  const env = { ...folderEnv(DATA), NO_AT_BRIDGE: '1', GTK_A11Y: 'none' };
  const logFile = join(DATA, 'data/com.morvid.clinic/logs/Morvid.log');
  const driver = await startDriver(env);
  const results = [];
  const note = (name, ms, target, extra = '') => {
    results.push({ name, ms, target, load: load() });
    // The web process's memory after each step: where it grows.
    const web = memory(driver.pid).web;
    console.log(`${name}: ${fmt(ms)}${target ? `   target ≤ ${target} ms` : ''}   load ${load()}   web process ${mb(web)}${extra ? `   ${extra}` : ''}`);
  };
  let s = null;
  try {
    if (!existsSync(join(DATA, 'clinic.json'))) await buildClinic(driver);
    const clinic = JSON.parse(readFileSync(join(DATA, 'clinic.json'), 'utf8'));
    assert.equal(clinic.patients, PATIENTS);
    console.log(`clinic-day benchmark, desktop program ${BIN}, ${PATIENTS} patients, ${VISITS} visits, ${APPOINTMENTS} appointments; ${ROUNDS} rounds, ${STARTS} starts; load ${loadavg().map((l) => l.toFixed(1)).join(' ')}`);
    console.log(`disk before: data folder ${mb(du(DATA))} (web engine storage ${mb(du(join(DATA, 'data')))})`);

    let readyBefore = 0;
    // Start-up, several times on the same data folder.
    const starts = [];
    for (let k = 0; k < STARTS; k++) {
      if (k === STARTS - 1) readyBefore = logCount(logFile, '"search-index-ready"');
      const r = await start(driver);
      starts.push(r.ms);
      console.log(`  start ${k + 1}: password → dashboard with the newest patients ${fmt(r.ms)}, patient figure "${r.figure}" at ${fmt(r.figureMs)}   load ${load()}`);
      if (k < STARTS - 1) {
        await sleep(2000);
        await r.s.end();
        await programEnded(driver);
      } else s = r.s;
    }
    note('start-up: password → usable dashboard (median)', median(starts), 3000, `smoke test ${smokeLines(logFile).slice(-STARTS).join(', ')} ms`);
    await sleep(1500);
    const afterUnlock = memory(driver.pid);
    console.log(`memory after the unlock: ${memText(afterUnlock)}   load ${load()}`);
    // The search index is built in the background after the start: when it is ready, and the memory then.
    const indexReady = await waitFor(() => logCount(logFile, '"search-index-ready"') > readyBefore, { timeout: 300_000, interval: 500, what: 'the search index' }).catch(() => null);
    console.log(`search index ${indexReady ? 'ready' : 'not ready after 300 s'}: ${memText(memory(driver.pid))}   load ${load()}`);
    // The tour may open over the dashboard once.
    const tour = await s.find('.driver-popover');
    if (tour) await pressKey(s, '\uE00C');

    // The patients list: the first visit of the page, then the next ones.
    const rowSel = `${tid('patient-row')} ${tid('patient-name')}`;
    const listFirst = await timed(s, { sel: rowSel }, () => s.click(`header a[href="/patients"]`));
    note('patients list, first visit', listFirst.ms, 300);
    const listNext = [];
    for (let k = 0; k < ROUNDS; k++) {
      await go(s, '/');
      await s.waitFor(tid('page-dashboard'), T);
      listNext.push((await timed(s, { sel: rowSel }, () => s.click(`header a[href="/patients"]`))).ms);
    }
    note('patients list, next visits (median)', median(listNext), 300, `each ${listNext.map(fmt).join(', ')}`);

    // Searches: from the end of the box's 300 ms pause after the last keystroke.
    const people = targets(ROUNDS);
    const PAUSE = 300;
    const clearSearch = async () => {
      // Select all and delete, as a person clears the box.
      await s.type(tid('patients-search'), '\uE009a\uE000\uE003', { clear: false });
      await waitFor(() => s.execute(`return !new URL(location.href).searchParams.get('q') && document.querySelectorAll('[data-testid="patient-row"]').length > 0;`), { timeout: T, what: 'the list back' });
    };
    const byName = [];
    for (const i of people) {
      await clearSearch();
      const query = `${FIRST[i % 10]} ${i}`;
      const r = await timed(s, { sel: rowSel, text: fullNameOf(i) }, () => s.type(tid('patients-search'), query));
      byName.push(r.sinceInput - PAUSE);
    }
    note('search by name, from the end of the pause (median)', median(byName), 300, `each ${byName.map(fmt).join(', ')}`);
    const byPhone = [];
    for (const i of people) {
      await clearSearch();
      const r = await timed(s, { sel: `${tid('patient-row')}`, text: phoneOf(i) }, () => s.type(tid('patients-search'), phoneOf(i).slice(-4)));
      byPhone.push(r.sinceInput - PAUSE);
    }
    note('search by the phone\'s last four digits, from the end of the pause (median)', median(byPhone), 300, `each ${byPhone.map(fmt).join(', ')}`);

    // Open a patient from a search, then save a visit on the record.
    const opened = [];
    const saved = [];
    for (const [k, i] of people.entries()) {
      await go(s, '/patients');
      await clearSearch();
      await s.type(tid('patients-search'), `${FIRST[i % 10]} ${i}`);
      await waitFor(() => s.execute(`return [...document.querySelectorAll('[data-testid="patient-row"]')].some((r) => r.innerText.includes(arguments[0]));`, [fullNameOf(i)]), { timeout: T, what: 'the patient in the results' });
      const open = await timed(s, { sel: tid('visit-card') }, () =>
        s.execute(`[...document.querySelectorAll('[data-testid="patient-row"]')].find((r) => r.innerText.includes(arguments[0])).querySelector('[data-testid="patient-name"]').click();`, [fullNameOf(i)]),
      );
      opened.push(open.ms);
      await s.click(tid('cover-record-visit'));
      await s.waitFor(tid('visit-dialog'), T);
      const notes = `زيارة اليوم رقم ${k + 1} ${Date.now() % 100000}`;
      await s.type(tid('visit-doctorNotes'), notes);
      await s.click(tid('visit-more'));
      await s.type(tid('visit-diagnosis'), notes);
      const save = await timed(s, { sel: tid('visit-timeline'), text: notes, absent: tid('visit-dialog') }, () => s.click(tid('visit-submit')));
      saved.push(save.ms);
    }
    note('open a patient with its visits (median)', median(opened), 300, `each ${opened.map(fmt).join(', ')}`);
    note('save a visit (median)', median(saved), 300, `each ${saved.map(fmt).join(', ')}`);

    // The appointments page, then a booking for each patient this afternoon.
    const daySel = tid('day-card');
    const apptFirst = await timed(s, { sel: daySel }, () => s.click(`header a[href="/appointments"]`));
    note('appointments page, first visit', apptFirst.ms, 300);
    const booked = [];
    // Bookings that asked for a confirmation (an overlap, outside the hours, a time already past
    // late in the day): timed from that click.
    let confirmations = 0;
    const runFile = join(DATA, 'runs.txt');
    const run = existsSync(runFile) ? Number(readFileSync(runFile, 'utf8')) || 0 : 0;
    writeFileSync(runFile, String(run + 1));
    for (const [k, i] of people.entries()) {
      await s.click(tid('new-appointment'));
      await s.waitFor(tid('booking-dialog'), T);
      await pickPatient(s, i);
      // In the doctor's evening session (17:00 to 21:00; the seeded bookings fill the morning), a
      // quarter of an hour each, the next free ones of this data folder's runs.
      const minute = 17 * 60 + ((run * ROUNDS + k) % 16) * 15;
      await s.type(tid('booking-start'), `${String(Math.floor(minute / 60) % 24).padStart(2, '0')}:${String(minute % 60).padStart(2, '0')}`);
      const r = await timed(s, { sel: daySel, text: fullNameOf(i), absent: tid('booking-dialog') }, async () => {
        await s.click(tid('booking-submit'));
        // An overlap asks for a confirmation: that click belongs to the booking.
        const confirm = await waitFor(async () => (await s.find(tid('booking-conflict-confirm'))) ?? (!(await s.find(tid('booking-dialog'))) ? 'gone' : null), { timeout: T, what: 'the booking to close' });
        if (confirm !== 'gone') {
          // Timed from the confirmation's click, the booking's last: the wait for it is the benchmark's.
          confirmations += 1;
          await s.execute('window.__bench.arm(arguments[0], arguments[1], arguments[2]);', [daySel, fullNameOf(i), tid('booking-dialog')]);
          await s.click(`${tid('booking-conflict-confirm')} button:last-child`).catch(() => undefined);
        }
      });
      booked.push(r.ms);
    }
    note('book an appointment (median)', median(booked), 300, `each ${booked.map(fmt).join(', ')}${confirmations ? `; ${confirmations} asked for a confirmation (timed from its click)` : ''}`);
    const apptNext = [];
    for (let k = 0; k < ROUNDS; k++) {
      await go(s, '/');
      await s.waitFor(tid('page-dashboard'), T);
      apptNext.push((await timed(s, { sel: daySel }, () => s.click(`header a[href="/appointments"]`))).ms);
    }
    note('appointments page, next visits (median)', median(apptNext), 300, `each ${apptNext.map(fmt).join(', ')}`);

    // The walk-in queue: its tab, then a walk-in for each patient.
    const queue = await timed(s, { sel: `${tid('walkin-queue')}, ${tid('walkin-empty')}` }, () => s.click(tid('appointments-tab-walkin')));
    note('walk-in queue shown', queue.ms, 300);
    const walkins = [];
    for (const i of people) {
      await s.click(tid('new-walkin'));
      await s.waitFor(tid('walkin-dialog'), T);
      await pickPatient(s, i);
      const r = await timed(s, { sel: tid('walkin-entry'), text: fullNameOf(i), absent: tid('walkin-dialog') }, () => s.click(tid('walkin-add')));
      walkins.push(r.ms);
    }
    note('add a walk-in to the queue (median)', median(walkins), 300, `each ${walkins.map(fmt).join(', ')}`);

    await sleep(3000);
    const afterDay = memory(driver.pid);
    console.log(`memory after the day: ${memText(afterDay)}   target ≤ 600 MB in all   load ${load()}`);
    console.log(`disk after: data folder ${mb(du(DATA))} (web engine storage ${mb(du(join(DATA, 'data')))}), ${(du(join(DATA, 'data')) / PATIENTS / 1024).toFixed(1)} KB a patient`);
    const disk = diskBreakdown(DATA);
    if (disk) {
      const perPatient = (bytes) => `${Math.round(bytes / PATIENTS)} B`;
      console.log('  where the bytes lie (a patient\'s share: the bytes over the number of patients):');
      for (const [group, g] of disk.slice(0, 12)) {
        const split = g.records || g.indexes ? `, documents ${perPatient(g.records)}, index entries ${perPatient(g.indexes)}` : '';
        console.log(`    ${group}: ${mb(g.files)} (${perPatient(g.files)} a patient${split})${g.wal ? `, write-ahead log ${mb(g.wal)}` : ''}`);
      }
    }
    if (IDLE_MINUTES > 0) {
      const before = existsSync(logFile) ? readFileSync(logFile, 'utf8').length : 0;
      await sleep(IDLE_MINUTES * 60_000);
      const lines = readFileSync(logFile, 'utf8').slice(before).split('\n').filter(Boolean);
      const kinds = new Map();
      for (const line of lines) {
        const m = line.match(/"context":"([^"]*)"(?:,"(?:action|leg|label)":"([^"]*)")?/);
        const kind = m ? `${m[1]}${m[2] ? ` ${m[2]}` : ''}` : line.replace(/^(\[[^\]]*\]){3}\[\w+\] /, '').slice(0, 60);
        kinds.set(kind, (kinds.get(kind) ?? 0) + 1);
      }
      const perHour = (n) => Math.round((n * 60) / IDLE_MINUTES);
      console.log(`log while idle ${IDLE_MINUTES} min: ${lines.length} lines (${perHour(lines.length)} an hour, ${mb((Buffer.byteLength(lines.join('\n')) * 60) / IDLE_MINUTES)} an hour)`);
      for (const [kind, n] of [...kinds].sort((a, b) => b[1] - a[1]).slice(0, 15)) console.log(`  ${perHour(n)} an hour: ${kind}`);
    }
    const over = results.filter((r) => r.target && r.ms > r.target);
    console.log(`${results.length - over.length} of ${results.length} figures within their targets${over.length ? `; over: ${over.map((r) => r.name).join('; ')}` : ''}`);
  } finally {
    if (s) await s.end();
    await driver.stop();
  }
}

await main();
