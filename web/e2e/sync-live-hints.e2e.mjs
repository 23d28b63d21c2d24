// Changes made on one computer reach the other by the hub's change streams: two pages, each with
// its own morvid-node, one hosting the hub, with the poll tick set to an hour (nothing but a hint
// makes a page pull). A patient saved on either page, and an appointment edited on the other,
// appear on the other page within 5 s; without the hints they would not appear at all.
import { HUB_PORT, HUB_URL, check, openSyncPage, waitFor } from './sync-fixture.mjs';

const ARRIVAL_MS = 5_000;
const HOUR = 3_600_000;

/** Saves on `from`, then waits until `to` holds the change; the time it took. */
async function arrival(label, from, to, save, arrived) {
  const started = Date.now();
  await save(from);
  await waitFor(label, () => arrived(to), Boolean, ARRIVAL_MS);
  const ms = Date.now() - started;
  console.log(`     ${label}: ${ms} ms`);
  return ms;
}

export default async ({ browser }) => {
  const host = await openSyncPage(browser);
  const joiner = await openSyncPage(browser);
  try {
    const status = await host.call('hostHub', HUB_PORT);
    check(status?.running === true, `hub did not start: ${JSON.stringify(status)}`);
    for (const side of [host, joiner]) {
      await side.call('setMonitorTimings', { pollTickMs: HOUR });
      const started = await side.call('start', HUB_URL);
      check(started.replicating && started.state === 'syncing', `start: ${JSON.stringify(started)}`);
    }
    // Both pages have pulled what there was: from now on only hints bring changes.
    const quiet = (side) => side.call('status').then((s) => s.pending === 0);
    await waitFor('both pages settled', async () => (await quiet(host)) && (await quiet(joiner)), Boolean, 30_000);

    const patient = async (side, id) => (await side.call('sample', 'patients', id)).doc;
    const has = (collection, id) => async (side) => (await side.call('get', collection, id)) !== null;

    await arrival('a patient saved on the joiner, on the host', joiner, host, async (s) => s.call('insert', 'patients', await patient(s, 'p-live-1')), has('patients', 'p-live-1'));
    await arrival('a patient saved on the host, on the joiner', host, joiner, async (s) => s.call('insert', 'patients', await patient(s, 'p-live-2')), has('patients', 'p-live-2'));

    const appointment = { ...(await host.call('sample', 'appointments', 'a-live')).doc, patientId: 'p-live-2' };
    await arrival('an appointment booked on the host, on the joiner', host, joiner, (s) => s.call('insert', 'appointments', appointment), has('appointments', 'a-live'));
    const [field, value] = (await host.call('sample', 'appointments', 'a-live')).edit;
    await arrival(
      'the appointment edited on the joiner, on the host',
      joiner,
      host,
      (s) => s.call('patch', 'appointments', 'a-live', { [field]: value }),
      async (s) => JSON.stringify((await s.call('get', 'appointments', 'a-live'))?.[field]) === JSON.stringify(value),
    );
  } finally {
    await joiner.close();
    await host.close();
  }
};
