// Shared steps of the frame's browser tests (not a test file itself).

import assert from 'node:assert/strict';

export { assert };

/** Local storage that lets the app show its routes at once: consent given, tour done. */
export const READY_STORAGE = {
  morvid_privacy_consent: 'true',
  morvid_error_reporting_consent: 'false',
  morvid_onboarding_completed: 'true',
};

/**
 * A page of the app with console errors, page errors and CSP violations collected. `storage` is
 * written into local storage before the app's first load only (later reloads keep what the app wrote).
 */
export async function openApp(newPage, baseUrl, { path = '/', storage = READY_STORAGE, shell = null } = {}) {
  const page = await newPage();
  const problems = [];
  page.on('console', (msg) => {
    if (msg.type() === 'error') problems.push(`console: ${msg.text()}`);
  });
  page.on('pageerror', (err) => problems.push(`pageerror: ${err.message}`));
  await page.addInitScript((entries) => {
    if (sessionStorage.getItem('__e2e_seeded') === '1') return;
    sessionStorage.setItem('__e2e_seeded', '1');
    for (const [key, value] of Object.entries(entries)) localStorage.setItem(key, value);
  }, storage);
  if (shell) await page.addInitScript(installFakeShell, shell);
  await seedClinicDatabase(page, baseUrl);
  passBootScreensOnNavigation(page);
  await page.goto(baseUrl + path);
  return { page, problems };
}

/** The password of the clinic that openApp's pages unlock (any text of 8 characters or more). */
export const E2E_CLINIC_PASSWORD = 'e2e-frame-clinic';

const SEED_PATH = '/__e2e_seed__';

/**
 * Leaves a clinic database without a set-up record in the page's origin, so the app's first load
 * offers the recovery of an existing database (which, unlike creating a clinic, needs no desktop).
 */
async function seedClinicDatabase(page, baseUrl) {
  await page.route('**' + SEED_PATH, (route) => route.fulfill({ contentType: 'text/html', body: '<!doctype html><title>seed</title>' }));
  await page.goto(baseUrl + SEED_PATH);
  await page.evaluate(
    () =>
      new Promise((resolve, reject) => {
        const open = indexedDB.open('morvid_clinic', 1);
        open.onsuccess = () => {
          open.result.close();
          resolve();
        };
        open.onerror = () => reject(open.error);
      }),
  );
  await page.unroute('**' + SEED_PATH);
}

const BOOT_OR_APP = '[data-testid="orphan-form"], [data-testid="unlock-form"], [data-testid="recovery-key-screen"], [data-testid="privacy-consent"], [data-testid="app-main"], [data-testid="boot-error"]';

// A page whose scripts never mount anything (a test may block them) has no start-up screens.
const EMPTY_ROOT_GRACE_MS = 3000;

async function nothingMounts(page) {
  try {
    await page.waitForFunction(() => (document.querySelector('#root')?.childElementCount ?? 0) > 0, null, { timeout: EMPTY_ROOT_GRACE_MS });
    return false;
  } catch {
    return true;
  }
}

/** Answers the start-up screens (recovery, recovery key, unlock) until the application shows. */
export async function passBootScreens(page, timeout = 30_000) {
  const deadline = Date.now() + timeout;
  if (await nothingMounts(page)) return;
  for (;;) {
    const left = Math.max(1, deadline - Date.now());
    const first = page.locator(BOOT_OR_APP).first();
    await first.waitFor({ state: 'visible', timeout: left });
    const id = await first.getAttribute('data-testid');
    const screen = page.getByTestId(id);
    if (id === 'orphan-form' || id === 'unlock-form') {
      await page.getByTestId('password-input').fill(E2E_CLINIC_PASSWORD);
      await page.getByTestId('password-submit').click();
      await screen.waitFor({ state: 'detached', timeout: left });
    } else if (id === 'recovery-key-screen') {
      await page.getByTestId('recovery-confirm').check();
      await page.getByTestId('recovery-continue').click();
      await screen.waitFor({ state: 'detached', timeout: left });
    } else {
      return;
    }
  }
}

/** Every goto and reload of the page answers the start-up screens before it resolves. */
function passBootScreensOnNavigation(page) {
  for (const name of ['goto', 'reload', 'goBack', 'goForward']) {
    const original = page[name].bind(page);
    page[name] = async (...args) => {
      const response = await original(...args);
      await passBootScreens(page);
      return response;
    };
  }
}

/**
 * A stand-in for the desktop shell's bridge object: records every call, answers from `responses`
 * (command name -> value; a value {__reject: text} rejects), and lets the test emit events with
 * window.__fakeShell.emit(name, payload).
 */
function installFakeShell(config) {
  const listeners = new Map();
  const calls = [];
  const responses = { ...(config.responses ?? {}) };
  window.__fakeShell = {
    calls,
    responses,
    emit(event, payload) {
      for (const handler of listeners.get(event) ?? []) handler({ event, payload });
    },
    listenerCount(event) {
      return (listeners.get(event) ?? new Set()).size;
    },
  };
  window.__MORVID__ = {
    kind: 'bridge',
    invoke(cmd, args) {
      calls.push({ cmd, args });
      if (!(cmd in responses)) return Promise.resolve(null);
      const answer = responses[cmd];
      if (answer && typeof answer === 'object' && '__reject' in answer) return Promise.reject(answer.__reject);
      return Promise.resolve(typeof answer === 'function' ? answer(args) : answer);
    },
    listen(event, handler) {
      if (!listeners.has(event)) listeners.set(event, new Set());
      listeners.get(event).add(handler);
      return Promise.resolve(() => listeners.get(event).delete(handler));
    },
  };
}

/** Problems other than the ones a test provokes on purpose. */
export function assertNoProblems(problems, allow = []) {
  const left = problems.filter((p) => !allow.some((a) => (typeof a === 'string' ? p.includes(a) : a.test(p))));
  assert.deepEqual(left, [], `unexpected console or page errors:\n${left.join('\n')}`);
}

export async function waitForText(page, text, timeout = 10_000) {
  await page.getByText(text, { exact: false }).first().waitFor({ state: 'visible', timeout });
}

export const ARABIC_LETTER = /[\u0600-\u06FF]/;
