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
  await page.goto(baseUrl + path);
  return { page, problems };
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
