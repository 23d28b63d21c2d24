// Failover between two devices on two hosts of the lab, discovery running between them: the hosting
// device stops; the other notices through its health ping, finds no hub, and after the election's
// gate promotes itself and hosts; the first device, restarted, rejoins the new hub as a joiner.
// Edits made on both sides during the outage reach both devices and the new hub.
//
// CI runs the monitors with shortened timings (ping 1-1.5 s, gate 6 s, retries 2-3 s); the
// specified ones (ping 10-15 s, gate 60 s, retries 15-30 s):
//   MORVID_E2E_REALTIME=1 MORVID_E2E_TIMEOUT_MS=400000 native/tests/netns-run node e2e/run.mjs sync-monitors-failover
import { labHubUrl, labIp, openLabSyncPage, startLab } from './lab-devices.mjs';
import { CLINIC_ID, check, waitFor } from './sync-fixture.mjs';

const REALTIME = process.env.MORVID_E2E_REALTIME === '1';
const TIMINGS = REALTIME
  ? null
  : { healthPingBaseMs: 1000, healthPingSpreadMs: 500, pollTickMs: 1000, retryBaseMs: 2000, retrySpreadMs: 1000, electionGateMs: 6000, electionStaggerMs: 1000 };
const PING_MAX_MS = REALTIME ? 15_000 : 1500;
const GATE_MS = REALTIME ? 60_000 : 6000;
const LOOPBACK_HUB = 'http://127.0.0.1:4242';

const logTimes = async (side, action) =>
  (await side.call('logLines', `"action":"${action}"`)).length;

export default async ({ browser }) => {
  const lab = await startLab({ hosts: 2 });
  const contextA = await browser.newContext();
  const sides = [];
  try {
    const a = await openLabSyncPage(browser, lab, 1, { context: contextA });
    const b = await openLabSyncPage(browser, lab, 2);
    sides.push(a, b);
    for (const side of sides) await side.call('setMonitorTimings', TIMINGS ?? undefined);
    check((await a.call('hostHub', 4242))?.running === true, 'the first device does not host');
    check((await a.call('start', LOOPBACK_HUB)).replicating, 'the host does not replicate');
    await a.call('upsertDevice', { deviceId: a.deviceId, name: 'A', isPrimary: true, clinicId: CLINIC_ID, hostCapable: true });
    await b.call('upsertDevice', { deviceId: b.deviceId, name: 'B', isPrimary: false, clinicId: CLINIC_ID, hostCapable: true });
    await b.call('saveLanHost', { deviceId: a.deviceId, clinicId: CLINIC_ID, ip: labIp(1), port: 4242, lastSeen: Date.now() });
    check((await b.call('start', labHubUrl(1))).replicating, 'the joiner does not replicate');
    await a.call('insert', 'patients', (await a.call('sample', 'patients', 'before')).doc);
    await waitFor('the first record on the joiner', () => b.call('get', 'patients', 'before'), (d) => d !== null, 30_000);

    // The hosting device's program ends; its page keeps a local edit made meanwhile.
    const stoppedAt = Date.now();
    await a.device.stop();
    await a.call('insert', 'patients', (await a.call('sample', 'patients', 'outage-a')).doc);
    await b.call('insert', 'patients', (await b.call('sample', 'patients', 'outage-b')).doc);

    await waitFor('the joiner to notice the lost hub', () => logTimes(b, 'health-loss-confirmed'), (n) => n > 0, PING_MAX_MS + 10_000);
    const noticedMs = Date.now() - stoppedAt;
    check(noticedMs <= PING_MAX_MS + 10_000, `noticed after ${noticedMs} ms`);
    await waitFor('the election to promote the joiner', () => logTimes(b, 'election-promoting'), (n) => n > 0, GATE_MS + 60_000);
    const promotedMs = Date.now() - stoppedAt;
    check(promotedMs >= GATE_MS - PING_MAX_MS, `promoted after ${promotedMs} ms, inside the gate`);
    await waitFor('the promoted device to host and replicate through its own hub', async () => [await b.call('hubStatus'), await b.call('target')], ([hub, target]) =>
      hub?.running === true && target?.hubBaseUrl === LOOPBACK_HUB, 30_000);
    console.log(`     lost hub confirmed after ${noticedMs} ms, promotion after ${promotedMs} ms`);

    // The first device starts again (same data folder and page storage) and joins the new hub.
    const dataHome = a.device.dataHome;
    await a.close();
    sides.shift();
    const a2 = await openLabSyncPage(browser, lab, 1, { context: contextA, dataHome });
    sides.unshift(a2);
    check(a2.deviceId === a.deviceId, 'the restarted device has another id');
    await a2.call('setMonitorTimings', TIMINGS ?? undefined);
    await a2.call('resumeSyncAtLaunch');
    await waitFor('the restarted device to join the new hub', () => a2.call('target'), (t) => t?.hubBaseUrl === labHubUrl(2), 60_000);
    check((await a2.call('hubStatus'))?.running !== true, 'the restarted device hosts again');

    for (const id of ['before', 'outage-a', 'outage-b']) {
      for (const side of [a2, b]) {
        await waitFor(`${id} on ${side === b ? 'the new host' : 'the rejoined device'}`, () => side.call('get', 'patients', id), (d) => d !== null, 45_000);
      }
    }
    await waitFor(
      'both devices to hold what the new hub holds',
      async () => [await a2.call('hubDigest', labHubUrl(2), 'patients'), await a2.call('localDigest', 'patients'), await b.call('localDigest', 'patients')],
      ([hub, one, two]) => hub.digest === one.digest && hub.digest === two.digest && hub.count === 3,
      45_000,
    );
    for (const side of sides) check(side.errors.length === 0, `page errors: ${side.errors.join('; ')}`);
  } finally {
    for (const side of sides) await side.close().catch(() => undefined);
    await contextA.close().catch(() => undefined);
    await lab.close();
  }
};
