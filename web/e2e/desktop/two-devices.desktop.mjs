// Two desktop programs, each on its own host of the multi-host lab (its own network namespace, so
// discovery, the hub's LAN address and a cut link behave as between two computers of a clinic).
// The first creates the clinic and hosts the hub; the second finds it on its first launch and joins
// with the PIN the first shows, approved there by the administrator; both add patients; the second
// host's link is cut, both add more, the link is healed and both converge on every patient; then
// the hub's program quits and the other takes over as the host.

import assert from 'node:assert/strict';
import { copyFileSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { startLab } from '../lab-devices.mjs';
import { acceptConsent, createClinic, createPatient, go, patientNames, pressKey, snap, T, tid } from './steps.mjs';
import { Session, startDriver, waitFor } from './webdriver.mjs';

const PASSWORD = 'two-device-clinic-2024';
const JOINER_PASSWORD = 'joiner-device-2024';
const SYNC_WAIT = 120_000;

/** Closes the visit dialog that follows a new patient, if it opened. */
async function skipVisit(s) {
  const dialog = await waitFor(() => s.find(tid('visit-dialog')), { timeout: 5000, what: 'the visit dialog' }).catch(() => null);
  if (!dialog) return;
  await s.execute(`document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));`);
  await s.waitGone(tid('visit-dialog'), T);
}

async function addPatient(s, fullName) {
  await createPatient(s, { fullName, yearOfBirth: 1990 });
  await skipVisit(s);
}

/** Waits until the patients page of `s` lists every name of `names`. */
async function waitForPatients(s, names, what) {
  await go(s, '/patients');
  return waitFor(
    async () => {
      const shown = await patientNames(s);
      return names.every((n) => shown.includes(n)) ? shown : null;
    },
    { timeout: SYNC_WAIT, interval: 1000, what },
  );
}

/** The program's JSON log lines of a device (webview lines), each with its time. */
function programLog(ctx, host) {
  let text = '';
  try {
    text = readFileSync(join(ctx.folder, `h${host}`, 'data/com.morvid.clinic/logs/Morvid.log'), 'utf8');
  } catch {
    return [];
  }
  const lines = [];
  for (const line of text.split('\n')) {
    const m = /^\[(\d{4}-\d\d-\d\d)\]\[(\d\d:\d\d:\d\d)\]\[webview\]\[\w+\] \[Morvid\] (\{.*\})$/.exec(line);
    if (!m) continue;
    try {
      lines.push({ ...JSON.parse(m[3]), time: Date.parse(`${m[1]}T${m[2]}Z`) });
    } catch {
      // Not one JSON object.
    }
  }
  return lines;
}

export default async function twoDevices(ctx) {
  const lab = await startLab({ hosts: 2 });
  const running = [];
  const launch = async (host) => {
    const env = ctx.folderEnv(join(ctx.folder, `h${host}`));
    delete env.MORVID_TEST;
    const driver = await startDriver(env, { netnsPid: await lab.namespacePid(host), socketDir: ctx.folder });
    const session = await Session.start(driver, ctx.bin);
    const device = { driver, session, stop: async () => (await session.end(), await driver.stop()) };
    running.push(device);
    return device;
  };
  try {
    // The first computer: a new clinic, then the hub from the desktop settings.
    const first = await launch(1);
    const a = first.session;
    await createClinic(a, PASSWORD);
    await go(a, '/settings');
    await a.click('[data-tab="desktop"]');
    await a.waitFor(tid('hub-card'), T);
    // The founding device promotes itself to host once its database is ready; the card's toggle
    // is the administrator's way when it has not.
    const hubRuns = () => a.execute(`return document.querySelector('[data-testid="hub-card"]')?.dataset.running === 'true';`);
    if (!(await waitFor(hubRuns, { timeout: 20_000, what: 'the founder hosting' }).catch(() => false))) {
      await a.click(tid('hub-toggle'));
      await waitFor(hubRuns, { timeout: T, what: 'the hub running on the first computer' });
    }
    await go(a, '/settings');
    await a.click('[data-tab="devices"]');
    const pin = (await a.text(tid('pairing-pin'))).replace(/\D/g, '');
    assert.match(pin, /^\d{6}$/, 'the host shows a six-digit pairing PIN');
    await snap(ctx, a, 'host-devices');

    // The second computer finds the hub on its first launch and asks to join.
    const second = await launch(2);
    const b = second.session;
    await b.waitFor(tid('first-launch-one'), 60_000);
    // The card's join button (it names the computer when the hub has a name, never the service name).
    await b.click(tid('fork-join-found'));
    await b.waitFor(tid('join-idle'), T);
    await b.type(tid('join-device-name'), 'Reception');
    await b.type(tid('join-unlock'), JOINER_PASSWORD);
    await b.type(tid('join-pin'), pin);
    await snap(ctx, b, 'join-found');
    await b.click(tid('join-submit'));

    // The administrator approves the request on the host.
    await a.waitFor(tid('pairing-approval-dialog'), 60_000);
    await snap(ctx, a, 'approval');
    await a.click(tid('pairing-approve'));
    await acceptConsent(b);
    await snap(ctx, b, 'joined-dashboard');

    // Each side adds a patient; both see both.
    await addPatient(a, 'هالة الشامي');
    await addPatient(b, 'كريم الحلبي');
    const both = ['هالة الشامي', 'كريم الحلبي'];
    await waitForPatients(a, both, 'both patients on the host');
    await waitForPatients(b, both, 'both patients on the joiner');
    console.log('  two devices: paired, 2 patients on each');

    // The second computer's link is cut; each side goes on working alone.
    await lab.isolate(2);
    await addPatient(a, 'سامر العلي');
    await addPatient(b, 'ليلى حداد');
    const healedAt = Date.now();
    await lab.reconnect(2);
    const all = [...both, 'سامر العلي', 'ليلى حداد'];
    const onA = await waitForPatients(a, all, 'every patient on the host after the link is healed');
    const onB = await waitForPatients(b, all, 'every patient on the joiner after the link is healed');
    assert.equal(onA.length, all.length, `the host lists ${onA.join(', ')}`);
    assert.equal(onB.length, all.length, `the joiner lists ${onB.join(', ')}`);

    // The convergence probe compares each device's digest of the patients with its hub's.
    const converged = (host) =>
      waitFor(
        () =>
          programLog(ctx, host)
            .filter((l) => l.time >= healedAt - 1000)
            .some((l) => l.action === 'convergence-verdict-changed' && l.collection === 'patients' && l.to === 'converged'),
        { timeout: SYNC_WAIT, interval: 2000, what: `the patients' digest of device ${host} to match its hub` },
      );
    await converged(2);
    // The host replicates with its own hub over loopback, so the cut link leaves its verdict alone:
    // its latest verdict on the patients is the match.
    await waitFor(
      () => programLog(ctx, 1).filter((l) => l.action === 'convergence-verdict-changed' && l.collection === 'patients').at(-1)?.to === 'converged',
      { timeout: SYNC_WAIT, interval: 2000, what: "the host's digest of the patients to match its hub" },
    );
    console.log(`  two devices: partition healed, ${all.length} patients on each, digests match`);

    // The joiner's chip and popover say what it does, in Arabic and in English: connected (never
    // "working offline" while it syncs), nothing waiting, and reconnecting as the prominent action.
    const chipRole = () => b.execute(`return document.querySelector('[data-testid="sync-chip"]')?.dataset.role ?? null;`);
    await waitFor(async () => (await chipRole()) === 'connected', { timeout: SYNC_WAIT, interval: 1000, what: "the joiner's chip to say connected" });
    for (const language of ['ar', 'en']) {
      if ((await b.execute('return document.documentElement.lang;')) !== language) await b.click(tid('language-toggle'));
      await waitFor(async () => (await b.execute('return document.documentElement.lang;')) === language, { timeout: T, what: `the ${language} interface` });
      await b.click(tid('sync-chip'));
      await b.waitFor(tid('sync-popover'), T);
      const classes = await b.execute(
        `return ['sync-popover-reconnect', 'sync-popover-promote'].map((id) => document.querySelector('[data-testid="' + id + '"]')?.className ?? '');`,
      );
      assert.ok(classes[0].includes('bg-primary '), `reconnect is the filled button (${language})`);
      assert.ok(classes[1].includes('border-border'), `taking over is the outlined button (${language})`);
      const chipText = (await b.execute(`return document.querySelector('[data-testid="sync-chip-label"]')?.textContent ?? '';`)).trim();
      assert.ok(language === 'ar' ? /[\u0600-\u06FF]/.test(chipText) : /^Connected/.test(chipText), `the ${language} chip: ${chipText}`);
      await snap(ctx, b, `joiner-chip-popover-${language}`);
      await pressKey(b, '\uE00C');
      await b.waitGone(tid('sync-popover'), T);
    }

    // The hub's computer quits; the other notices, wins the election and hosts.
    await first.stop();
    running.splice(running.indexOf(first), 1);
    const lostAt = Date.now();
    await go(b, '/settings');
    await b.click('[data-tab="desktop"]');
    await waitFor(() => b.execute(`return document.querySelector('[data-testid="hub-card"]')?.dataset.running === 'true';`), {
      timeout: 300_000,
      interval: 1000,
      what: 'the joiner to take over as the host',
    });
    console.log(`  two devices: the second computer hosts ${((Date.now() - lostAt) / 1000).toFixed(0)} s after the first quit`);
    await snap(ctx, b, 'took-over');
    await waitForPatients(b, all, 'every patient still on the new host');
  } catch (err) {
    for (const [i, device] of running.entries()) {
      try {
        await snap(ctx, device.session, `failure-${i + 1}`);
        const text = await device.session.execute('return document.body ? document.body.innerText.slice(0, 800) : "";');
        console.log(`  device ${i + 1} at ${await device.session.url()}: ${text.replace(/\s+/g, ' ')}`);
      } catch {
        // That program may have ended.
      }
    }
    if (process.env.MORVID_DESKTOP_KEEP_LOGS) {
      for (const host of [1, 2]) {
        try {
          copyFileSync(join(ctx.folder, `h${host}`, 'data/com.morvid.clinic/logs/Morvid.log'), join(ctx.artifacts, `desktop-two-devices-h${host}.log`));
        } catch {
          // No log written there.
        }
      }
    }
    throw err;
  } finally {
    for (const device of running.reverse()) await device.stop().catch(() => {});
    await lab.close();
  }
}
