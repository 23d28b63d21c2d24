// A case of the two-device suite (not a suite itself): while the hub on the first computer stops
// and starts again (a new hub instance, its store empty, a new boot nonce), each computer corrects
// a different field of one patient; once the second is back with the new hub, both corrections are
// on both computers.

import { go, T, tid } from './steps.mjs';
import { waitFor } from './webdriver.mjs';

const SYNC_WAIT = 180_000;

/** Opens the detail page of the patient named `name` from the patients list. */
async function openPatient(s, name) {
  await go(s, '/patients');
  await waitFor(
    () =>
      s.execute(
        `const row = [...document.querySelectorAll('[data-testid="patient-row"]')].find((r) => r.innerText.includes(arguments[0]));
         if (row) row.click();
         return Boolean(row);`,
        [name],
      ),
    { timeout: T, what: `the row of ${name}` },
  );
  await s.waitFor(tid('patient-cover'), T);
}

/** Corrects one field of one section through the patient's correction panel, as staff do. */
async function correctField(s, name, section, field, value) {
  await openPatient(s, name);
  await s.click(tid('cover-correct'));
  await s.click(tid(`section-edit-${section}`));
  await s.type(tid(`patient-${field}`), value);
  await s.click(tid('patient-submit'));
  await s.waitGone(tid('correction-panel'), T);
}

/** The values the correction panel shows for `fields` of the patient named `name`. */
async function shownValues(s, name, fields) {
  await openPatient(s, name);
  await s.click(tid('cover-correct'));
  await s.waitFor(tid('correction-panel'), T);
  const values = await s.execute(
    `return arguments[0].map((f) => document.querySelector('[data-testid="patient-' + f + '"]')?.value ?? null);`,
    [fields],
  );
  await s.click(tid('correction-cancel'));
  await s.waitGone(tid('correction-panel'), T);
  return values;
}

async function setHubRunning(s, running) {
  await go(s, '/settings');
  await s.click('[data-tab="desktop"]');
  const state = () => s.execute(`return document.querySelector('[data-testid="hub-card"]')?.dataset.running;`);
  const idle = () => s.execute(`return document.querySelector('[data-testid="hub-toggle"]')?.disabled === false;`);
  // A click can land while the card renders again and be lost; it is given again only once the
  // toggle is idle (not while a start or stop runs) and 5 s have passed without the change.
  let clickedAt = 0;
  await waitFor(
    async () => {
      if ((await state()) === String(running)) return true;
      if (Date.now() - clickedAt > 5000 && (await idle())) {
        await s.click(tid('hub-toggle'));
        clickedAt = Date.now();
      }
      return false;
    },
    { timeout: 2 * T, interval: 250, what: `the hub ${running ? 'running' : 'stopped'} on the host` },
  );
}

/**
 * `host` runs the hub, `joiner` replicates with it; `name` is a patient both hold, with neither a
 * phone nor an address yet.
 */
export async function editsAcrossHubRestart(host, joiner, name) {
  const phone = '0944123456';
  const address = 'دمشق - المزة';
  await setHubRunning(host, false);
  await correctField(host, name, 'contact', 'phone', phone);
  await correctField(joiner, name, 'additional', 'address', address);
  await setHubRunning(host, true);
  for (const [s, which] of [
    [host, 'the host'],
    [joiner, 'the joiner'],
  ]) {
    let last = null;
    await waitFor(
      async () => {
        last = await shownValues(s, name, ['phone', 'address']);
        return last[0] === phone && last[1] === address;
      },
      { timeout: SYNC_WAIT, interval: 3000, what: `both corrections on ${which}` },
    ).catch((err) => {
      throw new Error(`${err.message}: phone ${JSON.stringify(last?.[0])}, address ${JSON.stringify(last?.[1])}`);
    });
  }
}
