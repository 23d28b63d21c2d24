/**
 * The Access-database reader's browser build still reaches for a few Node globals through its
 * decryption dependencies (`process.env`, `process.nextTick`); this gives them the smallest stand-in
 * before that code is evaluated. Imported first by the Access reader, nowhere else.
 */

const scope = globalThis as { process?: unknown };
if (scope.process === undefined) {
  scope.process = {
    env: {},
    browser: true,
    version: '',
    versions: {},
    nextTick: (fn: (...args: unknown[]) => void, ...args: unknown[]) => queueMicrotask(() => fn(...args)),
  };
}

export {};
