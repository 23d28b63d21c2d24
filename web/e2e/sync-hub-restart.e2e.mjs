// A hub restart in the middle of a sync: the host writes a burst of patients, its hub stops and
// starts again (a new instance, empty) while the other page is still pulling them; both pages
// reconnect without a reload, push what they hold to the new instance, and end with the same
// documents as the hub (counts and digests), nothing pending and no review entries.
import { HUB_URL, check, expectConverged, hubDigestUnlessBusy, openClinicPair, phase, waitFor } from './sync-fixture.mjs';

const get = (side, collection, id) => side.call('get', collection, id);

export default async ({ browser }) => {
  const { host, joiner } = await openClinicPair(browser);
  try {
    for (const [collection, id] of [['visits', 'v-before'], ['appointments', 'a-before'], ['doctors', 'd-before']]) {
      await joiner.call('insert', collection, (await joiner.call('sample', collection, id)).doc);
    }
    // The stop must find no push on its way: a stopping hub withdraws its primary role first, so a
    // push it still receives is refused as "demoted", and a page refused so looks for the clinic's
    // hub by discovery, which this one-namespace clinic does not have. Pulls are not refused, so the
    // joiner can be pulling while the hub stops: it waits (its poll tick off) until the host's burst,
    // audit rows included, is on the hub.
    await expectConverged(host, joiner);
    await joiner.call('stopPollDriver');
    let started = Date.now();
    const template = (await host.call('sample', 'patients', 'burst')).doc;
    const burst = Array.from({ length: 150 }, (_, i) => ({ ...template, id: `burst-${i}`, fullName: `مريض ${i}` }));
    check((await host.call('bulkInsert', 'patients', burst)) === 0, 'burst insert failed');
    await waitFor('the host to push the burst and its audit rows', async () => {
      if ((await host.call('status')).pending !== 0) return false;
      for (const collection of ['patients', 'auditLogs']) {
        const [hub, local] = await Promise.all([hubDigestUnlessBusy(host, HUB_URL, collection), host.call('localDigest', collection)]);
        if (hub.digest !== local.digest) return false;
      }
      return true;
    }, Boolean, 45_000);
    // The hub restarts while the joiner pulls the burst.
    const before = (await joiner.call('status')).nonce;
    await joiner.call('startPollDriver', 1000);
    await waitFor('the joiner to start pulling the burst', () => get(joiner, 'patients', 'burst-0'), (d) => d !== null);
    phase('burst written and arriving', started);
    started = Date.now();
    await host.call('stopHub');
    await new Promise((r) => setTimeout(r, 1500));
    const restarted = await host.call('hostHub');
    check(restarted.bootNonce !== before, 'the restarted hub kept its instance id');
    try {
      await waitFor('both pages to reconnect to the new hub instance', async () => [
        (await host.call('status')).nonce,
        (await joiner.call('status')).nonce,
      ], (nonces) => nonces.every((n) => n === restarted.bootNonce), 60_000);
    } catch (err) {
      // What each page's engine did is the first thing to read when this fails on a loaded machine.
      for (const side of [host, joiner]) {
        const lines = (await side.call('logLines', 'lan-sync')).filter((l) => !l.includes('stale-meta') && !l.includes('"leg"'));
        for (const line of lines.slice(-25)) console.log(`     ${side === host ? 'host' : 'joiner'}: ${line.slice(0, 220)}`);
      }
      // The host node's own account of its hub's role (what a "demoted" refusal came from).
      const roleLines = host.node.stderr().split('\n').filter((l) => /demote|promote|primary|election|advertis|sync_hub|hub-st/.test(l));
      for (const line of roleLines.slice(-20)) console.log(`     host node: ${line.slice(0, 220)}`);
      throw err;
    }
    phase('reconnected to the restarted hub', started);

    await expectConverged(host, joiner);
    check((await joiner.call('counts')).patients === (await host.call('counts')).patients, 'patient counts differ');
    for (const side of [host, joiner]) check(side.errors.length === 0, `page errors: ${side.errors.join('; ')}`);
  } finally {
    await joiner.close();
    await host.close();
  }
};
