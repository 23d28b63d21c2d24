// One clinic of two desktop programs on the hosts of the multi-host lab: the first creates the
// clinic and hosts the hub, the second finds it on its first launch and joins with the PIN the first
// shows, approved there by the administrator. Used by the suites that need two computers.

import assert from 'node:assert/strict';
import { join } from 'node:path';
import { acceptConsent, createClinic, go, snap, T, tid } from './steps.mjs';
import { Session, startDriver, waitFor } from './webdriver.mjs';

/**
 * Launches the program on a lab host, in its own data folder h<host>; `running` keeps the devices
 * for the caller to stop. onLaunch(session) runs before the page does anything.
 */
export function launcher(ctx, lab, running, onLaunch = async () => {}) {
  return async (host) => {
    const env = ctx.folderEnv(join(ctx.folder, `h${host}`));
    delete env.MORVID_TEST;
    const driver = await startDriver(env, { netnsPid: await lab.namespacePid(host), socketDir: ctx.folder });
    const session = await Session.start(driver, ctx.bin);
    const device = { driver, session, stop: async () => (await session.end(), await driver.stop()) };
    running.push(device);
    await onLaunch(session);
    return device;
  };
}

/** The first computer's new clinic and hub, the second's join: both at their dashboards. */
export async function pairTwoComputers(ctx, launch, { password, joinerPassword }) {
  const first = await launch(1);
  const a = first.session;
  await createClinic(a, password);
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
  await b.type(tid('join-unlock'), joinerPassword);
  await b.type(tid('join-pin'), pin);
  await snap(ctx, b, 'join-found');
  await b.click(tid('join-submit'));

  // The administrator approves the request on the host.
  await a.waitFor(tid('pairing-approval-dialog'), 60_000);
  await snap(ctx, a, 'approval');
  await a.click(tid('pairing-approve'));
  await acceptConsent(b);
  await snap(ctx, b, 'joined-dashboard');
  return { first, second };
}

/** Closes the visit dialog that follows a new patient, if it opened. */
export async function skipVisit(s) {
  const dialog = await waitFor(() => s.find(tid('visit-dialog')), { timeout: 5000, what: 'the visit dialog' }).catch(() => null);
  if (!dialog) return;
  await s.execute(`document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));`);
  await s.waitGone(tid('visit-dialog'), T);
}
