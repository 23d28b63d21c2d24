/**
 * Test support for the sync client's unit tests (imported only by *.test.ts files): a desktop
 * shell whose native commands are handlers the test supplies, a window with the online and offline
 * events, an emptied in-memory local storage, and a clinic database on memory storage.
 */

import { createClinicDatabase } from '../../../db/database';
import type { ClinicDatabase } from '../../../db';
import { getRxStorageMemory } from 'rxdb/plugins/storage-memory';
import type { RxStorage } from 'rxdb';
import '../../../../tests/restore/memoryLocalStorage';

export type CommandHandler = (args: Record<string, unknown>) => unknown;

export interface FakeShell {
  handlers: Map<string, CommandHandler>;
  calls: { cmd: string; args: Record<string, unknown> }[];
  on(cmd: string, handler: CommandHandler): void;
  dispatch(event: 'online' | 'offline'): void;
  uninstall(): void;
}

/** Installs the fake window (with the bridge unless `desktop` is false) and local storage. */
export function installFakeShell({ desktop = true }: { desktop?: boolean } = {}): FakeShell {
  const handlers = new Map<string, CommandHandler>();
  const calls: FakeShell['calls'] = [];
  const listeners = new Map<string, Set<() => void>>();
  const g = globalThis as Record<string, unknown>;
  const previous = g.window;
  const fakeWindow: Record<string, unknown> = {
    addEventListener: (event: string, fn: () => void) => (listeners.get(event) ?? listeners.set(event, new Set()).get(event)!).add(fn),
    removeEventListener: (event: string, fn: () => void) => listeners.get(event)?.delete(fn),
  };
  if (desktop) {
    fakeWindow.__MORVID__ = {
      kind: 'bridge',
      async invoke(cmd: string, args: Record<string, unknown> = {}) {
        calls.push({ cmd, args });
        const handler = handlers.get(cmd);
        if (!handler) throw `no handler for ${cmd}`;
        return handler(args);
      },
      listen: async () => () => {},
    };
  }
  g.window = fakeWindow;
  // The replication facility asks navigator.onLine wherever the window has event listeners.
  if (typeof g.navigator === 'undefined') g.navigator = { onLine: true };
  localStorage.clear();
  return {
    handlers,
    calls,
    on: (cmd, handler) => void handlers.set(cmd, handler),
    dispatch: (event) => listeners.get(event)?.forEach((fn) => fn()),
    uninstall: () => {
      g.window = previous;
    },
  };
}

let dbCounter = 0;

/** A fresh clinic database on memory storage (a unique name per call). */
export function memoryClinicDatabase(): Promise<ClinicDatabase> {
  dbCounter += 1;
  return createClinicDatabase('a3f1c9e2b7d4a3f1c9e2b7d4a3f1c9e2', {
    name: `sync-test-${Date.now()}-${dbCounter}`,
    baseStorage: getRxStorageMemory() as unknown as RxStorage<unknown, unknown>,
    multiInstance: false,
  });
}
