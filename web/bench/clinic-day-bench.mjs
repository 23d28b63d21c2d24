// A reception desk's day in the desktop program itself (WebKitGTK, the real native host), driven by
// WebDriver as staff use it, on a clinic of N patients, 2N visits and N/10 appointments:
//   - start-up: the password typed, then the time until the dashboard is usable (its figures and
//     the newest patients shown), over several starts of the program on the same data folder;
//   - the patients list (first visit of the page, then the next visits), a search by name and by the
//     phone's last four digits (from the end of the search box's 300 ms pause after typing), opening a
//     patient (the record with its visits), saving a visit, the appointments page, booking an
//     appointment, the walk-in queue and adding a walk-in;
//   - each process's memory (the program, its web process, its network process) after the unlock
//     and after the day: its private pages, and all of them together with the pages they share
//     counted once (the sum of their proportional sets); the data folder's size on disk, and the
//     machine's load beside each figure (the machine may be shared: medians of several rounds).
// Each time is taken in the page (performance.now) from the moment the action's own event (the
// click, the key) reaches the page to the first moment the result is on screen, polled every 10 ms;
// the driver's round trip before that event is left out. Beside it, how long the page's thread was
// busy meanwhile (the lateness of those 10 ms polls, summed): what the page computed, against what
// it waited for (the database, the search worker).
//
// With --against BIN the same day is run by an older program too, on the same clinic, the two
// alternating (--pairs P times, default 1), and the figures are printed side by side.
//
// The clinic is built once per size through the program's own storage (a seed script run inside the
// program's page: fixtures/clinic-seed.ts) and kept in its data folder; later runs reuse it.
//
//   web/bench/clinic-day.sh [--patients N] [--rounds R] [--starts S] [--rebuild] [--against BIN [--pairs P]]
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
const AGAINST = arg('--against', null) ? resolve(arg('--against', null)) : null;
const PAIRS = Number(arg('--pairs', '1'));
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

/** A process's resident, private and proportional bytes (smaps_rollup); zeros once it has ended. */
function pageSets(pid) {
  const out = { rss: 0, private: 0, pss: 0 };
  let text;
  try {
    text = readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8');
  } catch {
    return out;
  }
  const kb = (field) => Number(text.match(new RegExp(`^${field}:\\s+(\\d+) kB`, 'm'))?.[1] ?? 0) * 1024;
  out.rss = kb('Rss');
  out.private = kb('Private_Clean') + kb('Private_Dirty');
  out.pss = kb('Pss');
  return out;
}

/**
 * Memory of the program and its web engine's processes (all beneath the driver): per process its
 * private bytes (and resident, shared pages included, as ps counts them), and for all of them the
 * sum of their proportional sets: each shared page counted once among its sharers.
 */
function memory(driverPid, bin = BIN) {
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
  const out = { program: 0, web: 0, network: 0, total: 0, private: { program: 0, web: 0, network: 0 }, once: 0 };
  for (const r of rows) {
    if (!under.has(r.pid) || r.pid === driverPid) continue;
    const kind = /WebKitWebProcess/.test(r.args) ? 'web' : /WebKitNetworkProcess/.test(r.args) ? 'network' : r.args.startsWith(bin) || /\/morvid(\s|$)/.test(r.args) ? 'program' : null;
    if (!kind) continue;
    const sets = pageSets(r.pid);
    out[kind] += r.rss;
    out.private[kind] += sets.private;
    out.once += sets.pss;
  }
  out.total = out.program + out.web + out.network;
  return out;
}

const mb = (bytes) => `${Math.round(bytes / 1_048_576)} MB`;
const memText = (m) =>
  `private: program ${mb(m.private.program)}, web process ${mb(m.private.web)}, network process ${mb(m.private.network)}; ` +
  `all with shared pages once ${mb(m.once)} (resident, shared pages in each: ${mb(m.program)}, ${mb(m.web)}, ${mb(m.network)}; summed ${mb(m.total)})`;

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

/**
 * The page's timing helpers: a watcher armed before an action, the time the action's first event
 * (a press, a click, a key) came in after the arming, and the time of the last keystroke. The
 * watcher's polls note their lateness, the page's thread busy with other work.
 */
const HELPERS = `
  if (!window.__bench) {
    const b = (window.__bench = { result: null, lastInput: 0, t0: 0, waiting: false });
    document.addEventListener('input', () => { b.lastInput = performance.now(); }, true);
    for (const type of ['pointerdown', 'mousedown', 'keydown', 'click']) {
      window.addEventListener(type, () => { if (b.waiting) { b.waiting = false; b.t0 = performance.now(); } }, true);
    }
    b.arm = (sel, text, absent) => {
      const armed = performance.now();
      const token = {};
      b.t0 = armed; b.waiting = true; b.result = null; b.token = token;
      const late = [];
      let last = armed;
      const shown = () => {
        if (absent && document.querySelector(absent)) return false;
        for (const el of document.querySelectorAll(sel)) if (!text || el.innerText.includes(text)) return true;
        return false;
      };
      const tick = () => {
        if (b.token !== token) return;
        const at = performance.now();
        if (at - last > 11) late.push([at, at - last - 10]);
        last = at;
        if (shown()) {
          const t0 = b.t0;
          const busy = late.reduce((sum, [when, ms]) => (when > t0 ? sum + Math.min(ms, when - t0) : sum), 0);
          b.result = { ms: at - t0, roundTrip: at - armed, busy, late, at, sinceInput: b.lastInput ? at - b.lastInput : null };
          return;
        }
        setTimeout(tick, 10);
      };
      tick();
    };
  }`;

/** The page's thread busy from `from` (the page's clock) to the result, by the polls' lateness. */
function busySince(result, from) {
  return result.late.reduce((sum, [when, ms]) => (when > from ? sum + Math.min(ms, when - from) : sum), 0);
}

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
async function programEnded(driver, bin = BIN) {
  await waitFor(() => memory(driver.pid, bin).program === 0, { timeout: 120_000, interval: 250, what: 'the program to end' });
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
async function start(driver, bin) {
  const s = await Session.start(driver, bin);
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
  return { ...r, s, figure, figureMs };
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

/** A timed action's figures: the time from its event, the page's busy time, and its round trip through the driver. */
const figures = (r, from = null) => ({ ms: from === null ? r.ms : r.at - from, busy: from === null ? r.busy : busySince(r, from), roundTrip: r.roundTrip });

/** One day of the desk with program `bin` on the kept clinic; its figures by name. */
async function day(driver, bin, logFile) {
  const results = [];
  const note = (name, each, target) => {
    const list = Array.isArray(each) ? each : [each];
    const ms = median(list.map((f) => f.ms));
    const busy = median(list.map((f) => f.busy));
    const roundTrip = median(list.map((f) => f.roundTrip));
    results.push({ name, ms, busy, roundTrip, target, load: load() });
    // The web process's memory after each step: where it grows.
    const m = memory(driver.pid, bin);
    const eachText = list.length > 1 ? `   each ${list.map((f) => fmt(f.ms)).join(', ')}` : '';
    console.log(
      `${name}: ${fmt(ms)}${target ? `   target ≤ ${target} ms` : ''}   page busy ${fmt(busy)}   through the driver ${fmt(roundTrip)}   load ${load()}   web process ${mb(m.private.web)} private${eachText}`,
    );
  };
  let s = null;
  try {
    console.log(`clinic-day benchmark, desktop program ${bin}, ${PATIENTS} patients, ${VISITS} visits, ${APPOINTMENTS} appointments; ${ROUNDS} rounds, ${STARTS} starts; load ${loadavg().map((l) => l.toFixed(1)).join(' ')}`);
    console.log(`disk before: data folder ${mb(du(DATA))} (web engine storage ${mb(du(join(DATA, 'data')))})`);

    let readyBefore = 0;
    // Start-up, several times on the same data folder.
    const starts = [];
    for (let k = 0; k < STARTS; k++) {
      if (k === STARTS - 1) readyBefore = logCount(logFile, '"search-index-ready"');
      const r = await start(driver, bin);
      starts.push(figures(r));
      console.log(`  start ${k + 1}: password → dashboard with the newest patients ${fmt(r.ms)}, patient figure "${r.figure}" at ${fmt(r.figureMs)}   load ${load()}`);
      if (k < STARTS - 1) {
        await sleep(2000);
        await r.s.end();
        await programEnded(driver, bin);
      } else s = r.s;
    }
    console.log(`  smoke test ${smokeLines(logFile).slice(-STARTS).join(', ')} ms`);
    note('start-up: password → usable dashboard (median)', starts, 3000);
    await sleep(1500);
    const afterUnlock = memory(driver.pid, bin);
    console.log(`memory after the unlock: ${memText(afterUnlock)}   load ${load()}`);
    // The search index is built in the background after the start: when it is ready, and the memory then.
    const indexReady = await waitFor(() => logCount(logFile, '"search-index-ready"') > readyBefore, { timeout: 300_000, interval: 500, what: 'the search index' }).catch(() => null);
    console.log(`search index ${indexReady ? 'ready' : 'not ready after 300 s'}: ${memText(memory(driver.pid, bin))}   load ${load()}`);
    // The tour may open over the dashboard once.
    const tour = await s.find('.driver-popover');
    if (tour) await pressKey(s, '\uE00C');

    // The patients list: the first visit of the page, then the next ones.
    const rowSel = `${tid('patient-row')} ${tid('patient-name')}`;
    const listFirst = await timed(s, { sel: rowSel }, () => s.click(`header a[href="/patients"]`));
    note('patients list, first visit', figures(listFirst), 300);
    const listNext = [];
    for (let k = 0; k < ROUNDS; k++) {
      await go(s, '/');
      await s.waitFor(tid('page-dashboard'), T);
      listNext.push(figures(await timed(s, { sel: rowSel }, () => s.click(`header a[href="/patients"]`))));
    }
    note('patients list, next visits (median)', listNext, 300);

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
      byName.push(figures(r, r.at - r.sinceInput + PAUSE));
    }
    note('search by name, from the end of the pause (median)', byName, 300);
    const byPhone = [];
    for (const i of people) {
      await clearSearch();
      const r = await timed(s, { sel: `${tid('patient-row')}`, text: phoneOf(i) }, () => s.type(tid('patients-search'), phoneOf(i).slice(-4)));
      byPhone.push(figures(r, r.at - r.sinceInput + PAUSE));
    }
    note('search by the phone\'s last four digits, from the end of the pause (median)', byPhone, 300);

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
      opened.push(figures(open));
      await s.click(tid('cover-record-visit'));
      await s.waitFor(tid('visit-dialog'), T);
      const notes = `زيارة اليوم رقم ${k + 1} ${Date.now() % 100000}`;
      await s.type(tid('visit-doctorNotes'), notes);
      await s.click(tid('visit-more'));
      await s.type(tid('visit-diagnosis'), notes);
      const save = await timed(s, { sel: tid('visit-timeline'), text: notes, absent: tid('visit-dialog') }, () => s.click(tid('visit-submit')));
      saved.push(figures(save));
    }
    note('open a patient with its visits (median)', opened, 300);
    note('save a visit (median)', saved, 300);

    // The appointments page, then a booking for each patient this afternoon.
    const daySel = tid('day-card');
    const apptFirst = await timed(s, { sel: daySel }, () => s.click(`header a[href="/appointments"]`));
    note('appointments page, first visit', figures(apptFirst), 300);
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
      booked.push(figures(r));
    }
    if (confirmations) console.log(`  ${confirmations} bookings asked for a confirmation (timed from its click)`);
    note('book an appointment (median)', booked, 300);
    const apptNext = [];
    for (let k = 0; k < ROUNDS; k++) {
      await go(s, '/');
      await s.waitFor(tid('page-dashboard'), T);
      apptNext.push(figures(await timed(s, { sel: daySel }, () => s.click(`header a[href="/appointments"]`))));
    }
    note('appointments page, next visits (median)', apptNext, 300);

    // The walk-in queue: its tab, then a walk-in for each patient.
    const queue = await timed(s, { sel: `${tid('walkin-queue')}, ${tid('walkin-empty')}` }, () => s.click(tid('appointments-tab-walkin')));
    note('walk-in queue shown', figures(queue), 300);
    const walkins = [];
    for (const i of people) {
      await s.click(tid('new-walkin'));
      await s.waitFor(tid('walkin-dialog'), T);
      await pickPatient(s, i);
      const r = await timed(s, { sel: tid('walkin-entry'), text: fullNameOf(i), absent: tid('walkin-dialog') }, () => s.click(tid('walkin-add')));
      walkins.push(figures(r));
    }
    note('add a walk-in to the queue (median)', walkins, 300);

    await sleep(3000);
    const afterDay = memory(driver.pid, bin);
    console.log(`memory after the day: ${memText(afterDay)}   target ≤ 600 MB in all   load ${load()}`);
    results.push({ name: 'memory after the day, all processes (MB)', ms: afterDay.once / 1_048_576, busy: NaN, roundTrip: NaN, target: 600, load: load() });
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
    await programEnded(driver, bin).catch(() => undefined);
  }
  return results;
}

async function main() {
  if (process.argv.includes('--rebuild')) rmSync(DATA, { recursive: true, force: true });
  mkdirSync(DATA, { recursive: true });
  const env = { ...folderEnv(DATA), NO_AT_BRIDGE: '1', GTK_A11Y: 'none' };
  const logFile = join(DATA, 'data/com.morvid.clinic/logs/Morvid.log');
  const driver = await startDriver(env);
  try {
    if (!existsSync(join(DATA, 'clinic.json'))) await buildClinic(driver);
    const clinic = JSON.parse(readFileSync(join(DATA, 'clinic.json'), 'utf8'));
    assert.equal(clinic.patients, PATIENTS);
    if (!AGAINST) {
      await day(driver, BIN, logFile);
      return;
    }
    // The new program and the older one by turns on the same clinic: the machine's load moves alike for both.
    const days = { new: [], old: [] };
    for (let k = 0; k < PAIRS; k++) {
      for (const [which, bin] of [['new', BIN], ['old', AGAINST]]) {
        console.log(`\n=== ${which} program, pair ${k + 1} of ${PAIRS}`);
        days[which].push(await day(driver, bin, logFile));
      }
    }
    const by = (list, name, field) => median(list.map((d) => d.find((r) => r.name === name)?.[field]).filter((v) => v !== undefined));
    console.log(`\nnew ${BIN} against old ${AGAINST}, medians of ${PAIRS} day(s) each (times in ms: from the event; the page's busy time in brackets)`);
    for (const { name } of days.new[0]) {
      const [n, o] = [by(days.new, name, 'ms'), by(days.old, name, 'ms')];
      const busy = (list) => (Number.isNaN(by(list, name, 'busy')) ? '' : ` (${Math.round(by(list, name, 'busy'))})`);
      const loads = [...days.new, ...days.old].map((d) => d.find((r) => r.name === name)?.load).join(', ');
      console.log(`  ${name}: new ${Math.round(n)}${busy(days.new)}, old ${Math.round(o)}${busy(days.old)}, new/old ${(n / o).toFixed(2)}   loads ${loads}`);
    }
  } finally {
    await driver.stop();
  }
}

await main();
