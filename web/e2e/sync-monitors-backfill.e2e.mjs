// A new device fetches the clinic's history from the hub: one patient at once by hydration (with
// their visits and appointments), then every visit by the back-fill, newest first in pages of 50,
// held while the free-space answer (a test setting of get_free_disk_space) is below 500 MiB and
// resumed at the next scan once it is not; the pages' digests match the hub's. A record changed
// on the hub underneath the device is then found by the convergence check and surfaced.
//
// CI seeds 1,000 visits; the full run: MORVID_BACKFILL_VISITS=20000 MORVID_E2E_TIMEOUT_MS=900000
//   native/tests/netns-run node e2e/run.mjs sync-monitors-backfill
import { CLINIC_ID, HUB_PORT, HUB_URL, check, openSyncPage, waitFor } from './sync-fixture.mjs';

const VISITS = Number(process.env.MORVID_BACKFILL_VISITS ?? 1000);
const SEED_BATCH = 500;
const MIB = 2 ** 20;
const YEAR = 365 * 24 * 3600 * 1000;

const hubRow = (doc) => ({ newDocumentState: doc, assumedMasterState: null });

export default async ({ browser }) => {
  const host = await openSyncPage(browser);
  let joiner;
  try {
    check((await host.call('hostHub', HUB_PORT))?.running === true, 'the hub did not start');
    // The hub holds history older than the working set's year: nothing of it comes in the first pass.
    const past = Date.now() - 2 * YEAR;
    const patient = (await host.call('sample', 'patients', 'x')).doc;
    const visit = (await host.call('sample', 'visits', 'x')).doc;
    const appointment = (await host.call('sample', 'appointments', 'x')).doc;
    const old = (doc, id, at, extra = {}) => ({ ...doc, id, createdAt: at, updatedAt: at, ...extra });
    await host.call('pushToHub', HUB_URL, 'patients', [
      hubRow(old(patient, 'p-hist', past)),
      hubRow(old(patient, 'p-hydr', past, { fullName: 'مريض قديم' })),
    ]);
    const hydrated = [
      ...[1, 2, 3].map((i) => ['visits', old(visit, `hv-${i}`, past - i, { patientId: 'p-hydr', visitDate: past - i })]),
      ...[1, 2].map((i) => ['appointments', old(appointment, `ha-${i}`, past - i, { patientId: 'p-hydr', startTime: past - i })]),
    ];
    for (const [collection, doc] of hydrated) await host.call('pushToHub', HUB_URL, collection, [hubRow(doc)]);
    let started = Date.now();
    for (let from = 0; from < VISITS; from += SEED_BATCH) {
      const rows = [];
      for (let i = from; i < Math.min(VISITS, from + SEED_BATCH); i++) {
        const at = past - 10_000 - i * 60_000;
        rows.push(hubRow(old(visit, `bv-${String(i).padStart(6, '0')}`, at, { patientId: 'p-hist', visitDate: at })));
      }
      const refused = await host.call('pushToHub', HUB_URL, 'visits', rows);
      check(refused.length === 0, 'the hub refused seeded visits');
    }
    console.log(`     seeded ${VISITS} visits on the hub in ${Date.now() - started} ms`);

    joiner = await openSyncPage(browser);
    await joiner.call('saveLanHost', { deviceId: 'hub-host', clinicId: CLINIC_ID, ip: '127.0.0.1', port: HUB_PORT, lastSeen: Date.now() });
    const hydration = await joiner.call('hydrate', 'p-hydr');
    check(hydration === 'present', `hydration: ${hydration} ${(await joiner.call('logLines', 'hydration')).join(' | ')}`);
    const counts = await joiner.call('counts');
    check(counts.visits === 3 && counts.appointments === 2 && counts.patients === 1, `hydrated rows ${JSON.stringify(counts)}`);

    await joiner.call('setFreeDiskSpace', 400 * MIB);
    const start = await joiner.call('start', HUB_URL);
    check(start.replicating, `replication did not start: ${JSON.stringify(start)}`);
    await joiner.call('startBackfill', HUB_URL, 1500);
    await waitFor('the back-fill to pause for low disk', () => joiner.call('status'), (s) => s.backfillPaused === 'low-disk', 60_000);
    check((await joiner.call('backfillPulls')).length === 0, 'a page was pulled while the disk was nearly full');
    check((await joiner.call('logLines', '"paused-low-disk"')).length > 0, 'no paused-low-disk line');

    started = Date.now();
    await joiner.call('setFreeDiskSpace', 10 * 1024 * MIB);
    await waitFor(
      'every visit to arrive',
      () => joiner.call('backfillState'),
      (state) => state.complete.visits === true,
      Math.max(60_000, VISITS * 20),
    );
    console.log(`     back-filled ${VISITS} visits in ${Date.now() - started} ms (${Math.ceil(VISITS / 50)} pages)`);
    check((await joiner.call('counts')).visits === VISITS + 3, 'visits missing after the back-fill');
    const status = await joiner.call('status');
    check(status.backfillPaused === null, 'the low-disk flag stayed');

    const pulls = (await joiner.call('backfillPulls')).filter((p) => p.collection === 'visits');
    // A page late in the history costs what an early one does (the walk is not quadratic).
    const tenth = Math.max(1, Math.floor(pulls.length / 10));
    const pace = (from) => ((pulls[from + tenth - 1].at - pulls[from].at) / Math.max(1, tenth - 1)).toFixed(0);
    const pullMs = (from) => (pulls.slice(from, from + tenth).reduce((sum, p) => sum + (p.ms ?? 0), 0) / tenth).toFixed(0);
    const [early, late] = [0, pulls.length - tenth];
    console.log(
      `     a page every ${pace(early)} ms in the first tenth of the walk (its pull ${pullMs(early)} ms), ` +
        `every ${pace(late)} ms in the last (its pull ${pullMs(late)} ms)`,
    );
    check(pulls.length >= Math.ceil(VISITS / 50) && pulls[0].beforeUpdatedAt === undefined, 'the first page is the newest');
    for (let i = 2; i < pulls.length; i++) {
      const [a, b] = [pulls[i - 1], pulls[i]];
      const older = b.beforeUpdatedAt < a.beforeUpdatedAt || (b.beforeUpdatedAt === a.beforeUpdatedAt && b.beforeId < a.beforeId);
      check(older, `page ${i} does not go back in time: ${JSON.stringify([a, b])}`);
    }
    await waitFor('the page checks to end', () => joiner.call('logLines', '"context":"digest"'), (lines) =>
      lines.some((l) => l.includes('"convergence-match"') && l.includes('"visits"')),
    );
    check((await joiner.call('logLines', '"mismatch-surfaced"')).length === 0, 'a page digest did not match');
    const whole = await joiner.call('verify', 'visits', 0, Date.now());
    check(whole.lastDigest?.match === true && !whole.digestMismatch, `the whole history: ${JSON.stringify(whole)}`);

    // A visit changed on the hub without any device being told: the check finds and surfaces it.
    await joiner.call('stopBackfill');
    await joiner.call('stopSync');
    await joiner.call('setVerifyHub', HUB_URL);
    const stored = await host.call('hubDocument', HUB_URL, 'visits', 'bv-000007');
    const changed = { ...stored, diagnosis: 'تغير في المركز', updatedAt: Date.now() };
    delete changed.seq;
    check((await host.call('pushToHub', HUB_URL, 'visits', [{ newDocumentState: changed, assumedMasterState: stored }])).length === 0, 'the change was refused');
    const diverged = await joiner.call('verify', 'visits', 0, Date.now());
    check(diverged.digestMismatch?.collection === 'visits' && diverged.digestMismatch.attempts === 3, `divergence: ${JSON.stringify(diverged)}`);
    check((await joiner.call('logLines', '"mismatch-retry"')).length >= 3, 'the mismatch was not retried');
    for (const side of [host, joiner]) check(side.errors.length === 0, `page errors: ${side.errors.join('; ')}`);
  } finally {
    await joiner?.close();
    await host.close();
  }
};
