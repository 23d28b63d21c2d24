// LAN sync between two pages, each with its own morvid-node, one hosting the hub: a patient, a
// visit and an appointment created on one appear on the other within 5 s; inserts, edits and
// deletions flow both ways in every replicated collection; afterwards both pages and the hub hold
// the same documents (counts and digests).
import { check, expectConverged, openClinicPair, waitFor } from './sync-fixture.mjs';

const get = (side, collection, id) => side.call('get', collection, id);

async function expectArrivals(label, side, items, predicate, timeoutMs = 15_000) {
  const started = Date.now();
  await waitFor(
    label,
    async () => Promise.all(items.map(([collection, id]) => get(side, collection, id))),
    (docs) => docs.every((doc, i) => predicate(doc, items[i])),
    timeoutMs,
  );
  if (process.env.MORVID_E2E_VERBOSE) console.log(`     ${label}: ${Date.now() - started} ms`);
}

async function everyCollectionBothWays(host, joiner) {
  const collections = await host.call('replicatedCollections');
  const created = {};
  for (const collection of collections) {
    created[collection] = {
      fromHost: await host.call('sample', collection, `h-${collection}`.slice(0, 36)),
      fromJoiner: await joiner.call('sample', collection, `j-${collection}`.slice(0, 36)),
    };
  }
  const idOf = (collection, sample) => String(sample.doc[collection === 'devices' ? 'deviceId' : 'id']);
  const items = (which) => collections.map((c) => [c, idOf(c, created[c][which]), created[c][which]]);

  // Inserted on each side, seen on the other.
  for (const collection of collections) {
    await host.call('insert', collection, created[collection].fromHost.doc);
    await joiner.call('insert', collection, created[collection].fromJoiner.doc);
  }
  await expectArrivals('host inserts on the joiner', joiner, items('fromHost'), (doc) => doc !== null);
  await expectArrivals('joiner inserts on the host', host, items('fromJoiner'), (doc) => doc !== null);

  // Edited on the other side, seen back.
  for (const collection of collections) {
    const [hostField, hostValue] = created[collection].fromHost.edit;
    await joiner.call('patch', collection, idOf(collection, created[collection].fromHost), { [hostField]: hostValue });
    const [joinerField, joinerValue] = created[collection].fromJoiner.edit;
    await host.call('patch', collection, idOf(collection, created[collection].fromJoiner), { [joinerField]: joinerValue });
  }
  const edited = (doc, [, , sample]) => doc !== null && JSON.stringify(doc[sample.edit[0]]) === JSON.stringify(sample.edit[1]);
  await expectArrivals('joiner edits on the host', host, items('fromHost'), edited);
  await expectArrivals('host edits on the joiner', joiner, items('fromJoiner'), edited);

  // Deleted where it was created, gone on the other side.
  for (const collection of collections) {
    await host.call('remove', collection, idOf(collection, created[collection].fromHost));
    await joiner.call('remove', collection, idOf(collection, created[collection].fromJoiner));
  }
  const deleted = (doc) => doc !== null && doc._deleted === true;
  await expectArrivals('host deletions on the joiner', joiner, items('fromHost'), deleted);
  await expectArrivals('joiner deletions on the host', host, items('fromJoiner'), deleted);
}

export default async ({ browser }) => {
  const { host, joiner } = await openClinicPair(browser);
  try {
    // A patient, a visit and an appointment created on the joiner reach the host within 5 s.
    const now = Date.now();
    const patient = (await joiner.call('sample', 'patients', 'p-arrival')).doc;
    const visit = { ...(await joiner.call('sample', 'visits', 'v-arrival')).doc, patientId: 'p-arrival' };
    const appointment = { ...(await joiner.call('sample', 'appointments', 'a-arrival')).doc, patientId: 'p-arrival' };
    await joiner.call('insert', 'patients', patient);
    await joiner.call('insert', 'visits', visit);
    await joiner.call('insert', 'appointments', appointment);
    const arrivals = [
      ['patients', 'p-arrival'],
      ['visits', 'v-arrival'],
      ['appointments', 'a-arrival'],
    ];
    await expectArrivals('the three records on the host', host, arrivals, (doc) => doc !== null, 5_000);
    console.log(`     three records reached the other page in ${Date.now() - now} ms`);

    await everyCollectionBothWays(host, joiner);
    await expectConverged(host, joiner);

    for (const side of [host, joiner]) check(side.errors.length === 0, `page errors: ${side.errors.join('; ')}`);
  } finally {
    await joiner.close();
    await host.close();
  }
};
