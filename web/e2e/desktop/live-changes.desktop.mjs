// Live changes between two desktop programs (WebKitGTK, real native change watcher), each on its own
// host of the multi-host lab. The first creates the clinic and hosts the hub; the second joins it.
// Both pages have their 10 s poll tick stretched to an hour before they start syncing, so only the
// hub's change streams can bring a change: a patient saved on either computer must show in the
// other's patient list within a few seconds. The programs' logs hold the watch's start, and no line
// per change from the watcher or the page's hints.

import assert from 'node:assert/strict';
import { readFileSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { startLab } from '../lab-devices.mjs';
import { launcher, pairTwoComputers, skipVisit } from './lab-clinic.mjs';
import { createPatient, go, patientNames, snap } from './steps.mjs';
import { waitFor } from './webdriver.mjs';

const PASSWORD = 'live-changes-clinic-24';
const JOINER_PASSWORD = 'live-changes-joiner-24';
const POLL_TICK_MS = 10_000;
const HOUR = 3_600_000;
// A hint reaches the other program in well under a second on a quiet machine; the bound leaves
// room for a loaded one and stays far below the poll tick it replaces.
const ARRIVAL_MS = 6_000;
const SAVES_EACH_WAY = 3;

// Installed before the page starts syncing: every interval of exactly the poll tick's length runs
// once an hour instead, and is counted, so the suite knows the poll it stretched was armed.
const STRETCH_POLL_TICK = `
  if (!window.__stretchedPollTicks) {
    window.__stretchedPollTicks = 0;
    const setIntervalOf = window.setInterval.bind(window);
    window.setInterval = (fn, ms, ...rest) => {
      if (ms === ${POLL_TICK_MS}) {
        window.__stretchedPollTicks += 1;
        return setIntervalOf(fn, ${HOUR}, ...rest);
      }
      return setIntervalOf(fn, ms, ...rest);
    };
  }
  return true;`;

const stretchedTicks = (s) => s.execute('return window.__stretchedPollTicks ?? 0;');

function logSize(ctx, host) {
  try {
    return statSync(join(ctx.folder, `h${host}`, 'data/com.morvid.clinic/logs/Morvid.log')).size;
  } catch {
    return 0;
  }
}

/** The program's log lines of a device between bytes `from` and `to` (its end when absent). */
function logLines(ctx, host, from, to = undefined) {
  try {
    return readFileSync(join(ctx.folder, `h${host}`, 'data/com.morvid.clinic/logs/Morvid.log')).subarray(from, to).toString('utf8').split('\n');
  } catch {
    return [];
  }
}

/** Saves a patient on `from` and times from the save's click until `to`'s patient list shows it. */
async function arrival(from, to, fullName) {
  let saved = 0;
  await createPatient(from, { fullName, yearOfBirth: 1985 }, { onSubmit: () => (saved = Date.now()) });
  await waitFor(async () => (await patientNames(to)).includes(fullName), {
    timeout: ARRIVAL_MS,
    interval: 100,
    what: `${fullName} on the other computer within ${ARRIVAL_MS} ms, with the poll tick stretched to an hour`,
  });
  const ms = Date.now() - saved;
  await skipVisit(from);
  await go(from, '/patients');
  return ms;
}

export default async function liveChanges(ctx) {
  const lab = await startLab({ hosts: 2 });
  const running = [];
  const launch = launcher(ctx, lab, running, (session) => session.execute(STRETCH_POLL_TICK));
  try {
    const { first, second } = await pairTwoComputers(ctx, launch, { password: PASSWORD, joinerPassword: JOINER_PASSWORD });
    const a = first.session;
    const b = second.session;

    // Both pages replicate with the hub, their poll ticks stretched.
    for (const [s, which] of [[a, 'host'], [b, 'joiner']]) {
      await waitFor(async () => (await stretchedTicks(s)) > 0, { timeout: 60_000, what: `the ${which}'s poll tick armed (and stretched)` });
    }
    await go(a, '/patients');
    await go(b, '/patients');
    const logFrom = [logSize(ctx, 1), logSize(ctx, 2)];

    const times = [];
    for (let i = 1; i <= SAVES_EACH_WAY; i += 1) {
      times.push(['host → joiner', await arrival(a, b, `مريض المضيف ${i}`)]);
      times.push(['joiner → host', await arrival(b, a, `مريض الاستقبال ${i}`)]);
    }
    for (const [way, ms] of times) console.log(`  live changes: ${way} ${ms} ms`);
    await snap(ctx, b, 'joiner-patients');

    // No line per change: the watcher and the page's hints log their start, not each hint, and a
    // hint's re-sync is written at DEBUG only.
    const watchLine = /"context":\s*"(sync-watch|lan-sync-live)"/;
    for (const host of [1, 2]) {
      const before = logLines(ctx, host, 0, logFrom[host - 1]);
      assert.ok(before.some((l) => watchLine.test(l) && l.includes('watch-start')), `device ${host} logged the watch's start`);
      const lines = logLines(ctx, host, logFrom[host - 1]).filter(
        (l) => watchLine.test(l) || (/\]\[INFO\]/.test(l) && /"source":\s*"hint"/.test(l)),
      );
      assert.deepEqual(lines, [], `device ${host} logged its hints:\n${lines.join('\n')}`);
    }
  } catch (err) {
    for (const [i, device] of running.entries()) {
      try {
        await snap(ctx, device.session, `failure-${i + 1}`);
      } catch {
        // That program may have ended.
      }
    }
    throw err;
  } finally {
    for (const device of running.reverse()) await device.stop().catch(() => {});
    await lab.close();
  }
}
