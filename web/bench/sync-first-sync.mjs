// First sync of a new device: a hub holding a clinic of 100,000 patients and 200,000 visits, and a
// fresh page (Chromium, its own morvid-node through the test bridge) that replicates them with the
// application's engine until every document is stored locally: the first sync of each large
// collection (replication/firstSync.ts) in pulls of 1,000 documents, written a page a call with
// their bases, the others by the ordinary replication, 10 documents per native command.
// It prints documents/s and the total, and where the time goes, each beside a floor measured in the
// same run:
//   - the page's round trips of lan_sync_pull (what the engine waits for), split into the native
//     command's own time (its sync-perf lines: request, hub, response check) and the bridge;
//   - the same pulls from Node straight to the node's bridge, without the browser or the database;
//   - the hub's answer to /health (no store, no signature), the HTTP floor under each pull;
//   - storage-level writes of the same number of documents into the page's database (encrypted);
//   - the engine alone: the stored rows of every synced document put straight into a fresh IndexedDB
//     database with the same indexes (one row a document, nothing encrypted again, no library), then
//     again with the replication's own row of each document put beside it (two rows, as the sync).
// The hub and both nodes run in the namespace the command is started in; start it in one:
//   native/tests/netns-run node web/bench/sync-first-sync.mjs [--patients N] [--visits M] [--webkit]
// --webkit runs the page in the desktop program's web engine (WebKitGTK under Xvfb) instead of
// Chromium; --profile there is the engine's own sampling profiler (its top functions; with
// MORVID_FIXTURE_UNMINIFIED=1 the program's own functions keep their names), and the heap
// figures are Chromium's only. --no-floors leaves the floors out (a profile of the sync alone).
// --idb-trace counts the page's IndexedDB transactions and requests by database: where the storage's
// time goes.
import { mkdtempSync, readFileSync, readdirSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { cpus, loadavg, tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';
import WebSocket from 'ws';
import { bridgeInitScript, startBridgeNode } from '../e2e/bridge-node.mjs';
import { openWebKitPage } from '../e2e/webkit-page.mjs';
import { CLINIC_ID, HUB_URL, PASSWORD, fixtureUrl } from '../e2e/sync-fixture.mjs';

function arg(name, fallback) {
  const i = process.argv.indexOf(name);
  return i >= 0 ? Number(process.argv[i + 1]) : fallback;
}

const PATIENTS = arg('--patients', 100_000);
const VISITS = arg('--visits', 200_000);
const SEED_BATCH = 1000;
const FLOOR_PULLS = arg('--floor-pulls', 2000);
const WEBKIT = process.argv.includes('--webkit');
const NO_FLOORS = process.argv.includes('--no-floors');
const IDB_TRACE = process.argv.includes('--idb-trace');
const PROFILE = process.argv.includes('--profile');
// --profile-out FILE: the raw profile too (open it in the browser's tools, or sum it another way).
// --heap-out FILE: a heap snapshot of the page once the sync is over (what it keeps of the documents).
const HEAP_OUT = process.argv.includes('--heap-out') ? process.argv[process.argv.indexOf('--heap-out') + 1] : null;
const PROFILE_OUT = process.argv.includes('--profile-out') ? process.argv[process.argv.indexOf('--profile-out') + 1] : null;

// Where the page's main thread spends the first sync: each sample goes to the first of these groups
// found walking up its stack (innermost first), else to "other"; idle is the thread waiting (for
// IndexedDB or the bridge).
const PROFILE_GROUPS = [
  ['idle (waiting for IndexedDB or the bridge)', /^\(idle\)$/],
  ['garbage collection', /^\(garbage collector\)$/],
  ['field encryption (AES, MD5, Base64, UTF-8)', /^(encryptInto|decryptInPlace|expandDecrypt|encrypt|decrypt|md5\w*|encodeBase64|decodeBase64|encodeUtf8|decodeUtf8|compress|encryptDocument|decryptDocument)$/],
  ['console lines (leg log and its capture)', /^(console\.<computed>|logLeg|logInfo)$/],
  ['bridge (WebSocket send and receive)', /^(send|socket\.onmessage|bridge2?\.invoke|invoke)$/],
  ['IndexedDB calls and Dexie', /^(add|put|get|getAll|transaction|bulkPut|bulkGet|req\.onsuccess|fromStorageToDexieField|fromDexieToStorageField|dexieReplaceIfStartsWithPipe)$/],
  ['replication facility (meta rows, checkpoints, conflict checks)', /^(persistFromMaster|getMetaWriteRow|getAssumedMasterState|setCheckpoint|getLastCheckpointDoc|downstreamResyncOnce|stackCheckpoints|defaultHashSha256|isEqual|deepEqual)$/],
  ['pull handler and status', /^(patchSyncStatus|recoverStatusLatch|markLegActivity|fromHubForm|localForm)$/],
];

function summariseProfile(profile) {
  const byId = new Map(profile.nodes.map((n) => [n.id, n]));
  const parent = new Map();
  for (const n of profile.nodes) for (const c of n.children ?? []) parent.set(c, n.id);
  const groups = new Map(PROFILE_GROUPS.map(([name]) => [name, 0]));
  let other = 0;
  let total = 0;
  for (let i = 0; i < profile.samples.length; i++) {
    const ms = (profile.timeDeltas[i] ?? 0) / 1000;
    total += ms;
    let found = null;
    for (let id = profile.samples[i]; id !== undefined && !found; id = parent.get(id)) {
      const name = byId.get(id).callFrame.functionName;
      found = PROFILE_GROUPS.find(([, re]) => re.test(name))?.[0] ?? null;
    }
    if (found) groups.set(found, groups.get(found) + ms);
    else other += ms;
  }
  // The functions that spend the most time themselves (self time), whatever their group.
  const self = new Map();
  for (let i = 0; i < profile.samples.length; i++) {
    const { functionName, url, lineNumber } = byId.get(profile.samples[i]).callFrame;
    const key = `${functionName || '(anonymous)'} ${url.split('/').pop()}:${lineNumber + 1}`;
    self.set(key, (self.get(key) ?? 0) + (profile.timeDeltas[i] ?? 0) / 1000);
  }
  const top = [...self].sort((a, b) => b[1] - a[1]).slice(0, 15);
  return { total, top, groups: [...groups, ['other (program, the database library, the engine)', other]] };
}

/** The --idb-trace counts as lines: by database and mode, the busiest first. */
function summariseIdbTrace(trace, syncMs) {
  const lines = [`  the page's IndexedDB during the first sync: a transaction open ${((trace.busyMs / syncMs) * 100).toFixed(0)} % of its time; by database:`];
  const rows = Object.entries(trace.byKey).sort((a, b) => b[1].ms - a[1].ms);
  for (const [key, stat] of rows.slice(0, 12)) {
    lines.push(`    ${String(stat.transactions).padStart(7)} transactions, ${(stat.ms / stat.transactions).toFixed(1).padStart(6)} ms and ${(stat.requests / stat.transactions).toFixed(1).padStart(6)} requests each  ${key}`);
  }
  lines.push(`    requests: ${Object.entries(trace.requests).sort((a, b) => b[1] - a[1]).map(([k, n]) => `${k} ${n}`).join(', ')}`);
  return lines;
}

/** The top functions of JavaScriptCore's report of the page's process (the largest report file). */
function webkitProfileLines(folder) {
  const reports = readdirSync(folder)
    .filter((f) => f.startsWith('JSCSampilingProfile'))
    .map((f) => join(folder, f))
    .sort((a, b) => statSync(b).size - statSync(a).size);
  if (reports.length === 0) return ['  (no profile: the page process wrote no report)'];
  const text = readFileSync(reports[0], 'utf8');
  const top = text.split('\n\n').find((part) => part.includes('Top functions')) ?? text;
  return ["  the page's JavaScript thread, JavaScriptCore's sampling profiler (samples of 1 ms; native calls named alone):", ...top.trim().split('\n').map((l) => `    ${l.trim()}`)];
}

async function writeHeapSnapshot(session, file) {
  const chunks = [];
  const onChunk = ({ chunk }) => chunks.push(chunk);
  session.on('HeapProfiler.addHeapSnapshotChunk', onChunk);
  await session.send('HeapProfiler.takeHeapSnapshot', { reportProgress: false });
  session.off('HeapProfiler.addHeapSnapshotChunk', onChunk);
  writeFileSync(file, chunks.join(''));
}

/** A client of a node's test bridge from Node. */
async function bridgeClient(node) {
  const socket = new WebSocket(`${node.url}?token=${node.token}`);
  await new Promise((resolve, reject) => {
    socket.once('open', resolve);
    socket.once('error', reject);
  });
  let nextId = 1;
  const pending = new Map();
  socket.on('message', (data) => {
    const msg = JSON.parse(String(data));
    const call = pending.get(msg.id);
    if (!call) return;
    pending.delete(msg.id);
    if ('error' in msg) call.reject(new Error(msg.error));
    else call.resolve(msg.ok);
  });
  return {
    invoke(cmd, args = {}) {
      const id = nextId++;
      return new Promise((resolve, reject) => {
        pending.set(id, { resolve, reject });
        socket.send(JSON.stringify({ id, cmd, args }));
      });
    },
    close: () => socket.close(),
  };
}

function patientDoc(i, now) {
  const id = `p-${String(i).padStart(7, '0')}`;
  return {
    id,
    clinicId: CLINIC_ID,
    fullName: `مريض رقم ${i}`,
    fatherName: 'محمد',
    motherName: 'فاطمة',
    phone: `09${String(40000000 + i).padStart(8, '0')}`,
    yearOfBirth: 1950 + (i % 60),
    gender: i % 2 ? 'male' : 'female',
    address: 'دمشق',
    chronicConditions: [],
    allergies: [],
    notes: '',
    importSessionId: '',
    searchTokens: `مريض رقم ${i} محمد فاطمه`,
    phoneLastFour: String(i % 10000).padStart(4, '0'),
    dedupKeyHash: '',
    _deleted: false,
    deletedAt: null,
    createdAt: now - 1000,
    updatedAt: now - 1000 + (i % 1000),
    hlc: `${now}:${i}:bench-hub`,
  };
}

function visitDoc(i, now) {
  return {
    id: `v-${String(i).padStart(7, '0')}`,
    clinicId: CLINIC_ID,
    patientId: `p-${String(i % PATIENTS).padStart(7, '0')}`,
    visitDate: now - 86_400_000,
    visitType: 'followup',
    diagnosis: 'التهاب قصبات',
    treatment: 'مضاد حيوي',
    doctorNotes: 'مراجعة بعد أسبوع',
    medications: [{ name: 'أموكسيسيلين', dosage: '500mg', duration: '7 أيام' }],
    paymentAmount: 15000,
    followUpDate: null,
    _deleted: false,
    deletedAt: null,
    createdAt: now - 1000,
    updatedAt: now - 1000 + (i % 1000),
    hlc: `${now}:${i}:bench-hub`,
  };
}

async function seedHub(hub) {
  await hub.invoke('device_auth_ensure_certificate', { dbPassword: PASSWORD, clinicId: CLINIC_ID, deviceId: 'bench-hub' });
  await hub.invoke('start_sync_hub', { port: 4242, clinicId: CLINIC_ID, dbPassword: PASSWORD, deviceId: 'bench-hub' });
  // /status primes the client's caches; a signed read with a verified answer lets it push.
  await hub.invoke('lan_sync_get', { hubBaseUrl: HUB_URL, path: '/status', clinicId: CLINIC_ID });
  await hub.invoke('lan_sync_get', { hubBaseUrl: HUB_URL, path: '/patients/count', clinicId: CLINIC_ID });
  const now = Date.now();
  const started = Date.now();
  for (const [collection, count, make] of [
    ['patients', PATIENTS, patientDoc],
    ['visits', VISITS, visitDoc],
  ]) {
    for (let i = 0; i < count; i += SEED_BATCH) {
      const rows = [];
      for (let j = i; j < Math.min(count, i + SEED_BATCH); j++) rows.push({ newDocumentState: make(j, now), assumedMasterState: null, schemaVersion: 0 });
      const conflicts = await hub.invoke('lan_sync_push', { hubBaseUrl: HUB_URL, clinicId: CLINIC_ID, collection, rows });
      if (conflicts.length) throw new Error(`seeding ${collection}: ${conflicts.length} conflicts`);
    }
  }
  return Date.now() - started;
}

/** The native time of every lan_sync_pull the node made, from its sync-perf lines, by collection. */
function nativePullTimes(stderr) {
  const out = {};
  for (const match of stderr.matchAll(/"label":"lan_sync_pull_inner","collection":"(\w+)","mode":"\w+","docs":\d+,"ms":([\d.]+)/g)) {
    const stat = (out[match[1]] ??= { calls: 0, ms: 0 });
    stat.calls += 1;
    stat.ms += Number(match[2]);
  }
  return out;
}

const fmt = (ms) => `${(ms / 1000).toFixed(1)} s`;
const per = (ms, n) => `${(ms / n).toFixed(2)} ms`;

// Figures on a shared machine depend on what else runs: the load beside them.
const loads = () => loadavg().map((l) => l.toFixed(1)).join(' ');
const startLoad = loads();
const hubNode = await startBridgeNode({ timeoutMs: 20_000 });
const deviceNode = await startBridgeNode({ timeoutMs: 20_000 });
const userDataDir = mkdtempSync(join(tmpdir(), 'morvid-sync-bench-'));
let context;
let webkitPage;
try {
  const hub = await bridgeClient(hubNode);
  const seedMs = await seedHub(hub);
  console.log(`hub seeded with ${PATIENTS} patients and ${VISITS} visits in ${fmt(seedMs)}`);

  const initScript = bridgeInitScript(deviceNode) + (IDB_TRACE ? readFileSync(new URL('./fixtures/idb-trace.js', import.meta.url), 'utf8') : '');
  let page;
  if (WEBKIT) {
    // JavaScriptCore's sampling profiler writes its report when the page's process ends.
    const env = PROFILE ? { JSC_useSamplingProfiler: 'true', JSC_samplingProfilerPath: userDataDir, JSC_samplingProfilerTopFunctionsCount: '25' } : {};
    webkitPage = await openWebKitPage({ url: await fixtureUrl(), initScript, env });
    page = webkitPage;
  } else {
    context = await chromium.launchPersistentContext(userDataDir, {
      executablePath: '/usr/bin/chromium',
      args: ['--headless', '--enable-precise-memory-info', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking'],
    });
    page = await context.newPage();
    page.setDefaultTimeout(0);
    await page.addInitScript({ content: initScript });
    await page.goto(await fixtureUrl());
  }
  for (let tries = 0; (await page.evaluate(() => document.getElementById('state')?.textContent)) !== 'ready'; tries++) {
    if (tries > 600) throw new Error('the sync fixture page was not ready after 60 s');
    await new Promise((r) => setTimeout(r, 100));
  }
  const engineName = await page.evaluate(() => {
    const agent = navigator.userAgent;
    const chrome = agent.match(/(Headless)?Chrome\/[\d.]+/)?.[0];
    return chrome ?? `WebKitGTK (${agent.match(/AppleWebKit\/[\d.]+/)?.[0] ?? agent})`;
  });
  await page.evaluate((o) => window.__morvidSync.open(o), { password: PASSWORD, clinicId: CLINIC_ID });
  await page.evaluate(() => window.__morvidSync.timeCommands());

  let cdp = null;
  if (!WEBKIT && (PROFILE || PROFILE_OUT)) {
    cdp = await context.newCDPSession(page);
    await cdp.send('Profiler.enable');
    await cdp.send('Profiler.setSamplingInterval', { interval: 500 });
    await cdp.send('Profiler.start');
  }
  // The first sync: from the start to the last document stored.
  if (IDB_TRACE) await page.evaluate(() => window.__idbTrace.reset());
  const t0 = Date.now();
  await page.evaluate((url) => window.__morvidSync.start(url), HUB_URL);
  let counts = { patients: 0, visits: 0 };
  let lastPrint = 0;
  // The page's JS heap, sampled with every count: what the pulled-but-unwritten documents cost.
  let peakHeap = 0;
  while (counts.patients < PATIENTS || counts.visits < VISITS) {
    await new Promise((r) => setTimeout(r, 500));
    counts = await page.evaluate(async () => ({
      patients: await window.__morvidSync.storedCount('patients'),
      visits: await window.__morvidSync.storedCount('visits'),
      heap: performance.memory?.usedJSHeapSize ?? 0,
    }));
    peakHeap = Math.max(peakHeap, counts.heap);
    if (Date.now() - lastPrint > 10_000) {
      lastPrint = Date.now();
      console.error(`  ${fmt(Date.now() - t0)}: ${counts.patients} patients, ${counts.visits} visits`);
    }
  }
  const total = Date.now() - t0;
  let profileLines = [];
  if (cdp) {
    const { profile } = await cdp.send('Profiler.stop');
    if (PROFILE_OUT) writeFileSync(PROFILE_OUT, JSON.stringify(profile));
    const { total: sampled, groups, top } = summariseProfile(profile);
    const pages = Math.ceil((PATIENTS + VISITS) / 1000);
    profileLines = [`  the page's main thread over the first sync (${fmt(sampled)} sampled), per 1,000 documents:`];
    for (const [name, ms] of groups) profileLines.push(`    ${per(ms, pages).padStart(9)}  ${((ms / sampled) * 100).toFixed(1).padStart(5)} %  ${name}`);
    profileLines.push('  the functions with the most self time:');
    for (const [name, ms] of top) profileLines.push(`    ${((ms / sampled) * 100).toFixed(1).padStart(5)} %  ${name}`);
  }
  const docs = PATIENTS + VISITS;
  const settledHeap = await page.evaluate(() => performance.memory?.usedJSHeapSize ?? 0);
  // What stays once garbage is collected: the heap the page keeps for good after a first sync.
  let retainedHeap = 0;
  if (!WEBKIT) {
    const gcSession = cdp ?? (await context.newCDPSession(page));
    await gcSession.send('HeapProfiler.collectGarbage');
    retainedHeap = (await gcSession.send('Runtime.getHeapUsage')).usedSize;
    if (HEAP_OUT) await writeHeapSnapshot(gcSession, HEAP_OUT);
  }
  const idbLines = IDB_TRACE ? summariseIdbTrace(await page.evaluate(() => window.__idbTrace.take()), total) : [];
  const times = await page.evaluate(() => window.__morvidSync.commandTimes());
  await page.evaluate(() => window.__morvidSync.stopSync());
  const native = nativePullTimes(deviceNode.stderr());

  // Floors of the same run.
  const floorLines = [];
  if (!NO_FLOORS) {
    const device = await bridgeClient(deviceNode);
    let floorMs = 0;
    let checkpoint = null;
    for (let i = 0; i < FLOOR_PULLS; i++) {
      const started = performance.now();
      const reply = await device.invoke('lan_sync_pull', {
        hubBaseUrl: HUB_URL,
        clinicId: CLINIC_ID,
        collection: 'visits',
        checkpointId: checkpoint?.id ?? '',
        checkpointUpdatedAt: checkpoint?.updatedAt ?? 0,
        limit: 10,
        ...(checkpoint ? { checkpointSeq: checkpoint.seq } : {}),
      });
      floorMs += performance.now() - started;
      checkpoint = reply.checkpoint;
    }
    let healthMs = 0;
    for (let i = 0; i < 500; i++) {
      const started = performance.now();
      await device.invoke('lan_sync_get', { hubBaseUrl: HUB_URL, path: '/health', clinicId: CLINIC_ID });
      healthMs += performance.now() - started;
    }
    // One IndexedDB row per document, already encrypted, without the library: every document of the
    // sync (before the storage-level floors below add documents of their own).
    const ENGINE_PAGE = 500;
    const engineFloor = (bookkeeping) =>
      page.evaluate(([counts, size, withRows]) => window.__morvidSync.engineWriteFloor(counts, size, withRows), [{ patients: PATIENTS, visits: VISITS }, ENGINE_PAGE, bookkeeping]);
    const engineFloorMs = await engineFloor(false);
    // With the replication's own row of each document beside it (its record of the hub's version).
    const engineBookkeepingMs = await engineFloor(true);
    const FLOOR_DOCS = Math.min(20_000, PATIENTS + VISITS);
    const writeFloorMs = await page.evaluate((n) => window.__morvidSync.storageWriteFloor(n, 'floor-'), FLOOR_DOCS);
    const PAGED_DOCS = Math.min(2000, FLOOR_DOCS);
    const pagedFloorMs = await page.evaluate((n) => window.__morvidSync.storageWriteFloor(n, 'paged-', 10), PAGED_DOCS);
    floorLines.push(`  floor, the same pulls from Node to the bridge (no browser, no database): ${per(floorMs, FLOOR_PULLS)} each`);
    floorLines.push(`  floor, /health through the bridge (no store, no signature): ${per(healthMs, 500)} each`);
    floorLines.push(
      `  floor, storage-level writes of ${FLOOR_DOCS} patients into the page's database, 2500 a call: ${fmt(writeFloorMs)} = ${per(writeFloorMs, FLOOR_DOCS)} each, ` +
        `${fmt((writeFloorMs / FLOOR_DOCS) * docs)} for ${docs}`,
    );
    floorLines.push(
      `  floor, the same writes 10 a call (the ordinary replication's page), one after the other: ${per(pagedFloorMs, PAGED_DOCS / 10)} a page = ${per(pagedFloorMs, PAGED_DOCS)} each, ` +
        `${fmt((pagedFloorMs / PAGED_DOCS) * docs)} for ${docs}`,
    );
    floorLines.push(
      `  floor, the engine alone: the same ${docs} stored rows, already encrypted, put into a fresh IndexedDB database with the same indexes, ` +
        `${ENGINE_PAGE} a transaction, no bookkeeping row: ${fmt(engineFloorMs)} = ${Math.round(docs / (engineFloorMs / 1000))} rows/s`,
    );
    floorLines.push(
      `  floor, the engine alone with the replication's row of each document put beside it into a second database (two rows a document, as the sync writes): ` +
        `${fmt(engineBookkeepingMs)} = ${Math.round(docs / (engineBookkeepingMs / 1000))} documents/s; the sync took ${(total / engineBookkeepingMs).toFixed(2)} times this`,
    );
    device.close();
  }
  hub.close();

  console.log(`first sync in ${engineName}: ${docs} documents in ${fmt(total)} = ${Math.round(docs / (total / 1000))} documents/s`);
  const mb = (bytes) => `${(bytes / 1048576).toFixed(1)} MB`;
  if (!WEBKIT) console.log(`  page JS heap: peak ${mb(peakHeap)} during the sync (sampled every 500 ms), ${mb(settledHeap)} when it ended, ${mb(retainedHeap)} after a garbage collection`);
  for (const collection of ['patients', 'visits']) {
    const page = times[`lan_sync_pull:${collection}`];
    const own = native[collection];
    if (!page || !own) continue;
    console.log(
      `  ${collection}: ${page.calls} pulls over ${fmt(page.last - page.first)}; page round trip ${per(page.ms, page.calls)}, ` +
        `native command ${per(own.ms, own.calls)}, bridge and page ${per(page.ms - own.ms, page.calls)}; ` +
        `last page at ${fmt(page.last - (times[`lan_sync_pull:doctors`]?.first ?? page.first))} after the start`,
    );
  }
  for (const line of floorLines) console.log(line);
  for (const line of idbLines) console.log(line);
  for (const line of profileLines) console.log(line);
  console.log(`  seeding the hub (1000 rows a push): ${fmt(seedMs)}`);
  console.log(`  load average (1, 5, 15 min) at the start: ${startLoad}; at the end: ${loads()} (${cpus().length} processors)`);
  if (webkitPage && PROFILE) {
    await webkitPage.close();
    for (const line of webkitProfileLines(userDataDir)) console.log(line);
  }
} finally {
  await context?.close().catch(() => undefined);
  await webkitPage?.close().catch(() => undefined);
  rmSync(userDataDir, { recursive: true, force: true });
  await deviceNode.stop();
  await hubNode.stop();
}
