// The replication engine's test set-up: a clinic database in memory with the start-up's hooks,
// the fake hub as the desktop bridge, local storage for the markers and hub store, and a poll.
import { vi } from 'vitest';
import type { ClinicDatabase } from '../../src/db/collections';
import { createClinicDatabase } from '../../src/db/database';
import { attachAuditMiddleware, ensureAuditClientId } from '../../src/db/audit';
import { attachHlcMiddleware } from '../../src/db/hlcMiddleware';
import { attachWriteBlock } from '../../src/db/writeBlock';
import { cancelLanSync } from '../../src/lib/sync/replication/engine';
import { wireSyncRuntime } from '../../src/lib/sync/runtime';
import { resetPendingCount } from '../../src/lib/sync/status/pendingCount';
import { resetStorageClosedForTests } from '../../src/lib/sync/status/storageClosed';
import { PASSWORD, memoryStorage } from '../db/helpers';
import { FakeHub, FakeLan, installFakeShell, removeFakeShell } from './fakeHub';

let seq = 0;

export async function openSyncedDatabase(deviceId = 'dev-a'): Promise<ClinicDatabase> {
  const db = await createClinicDatabase(PASSWORD, { name: `engine${++seq}`, baseStorage: memoryStorage(), multiInstance: false });
  await ensureAuditClientId(db);
  attachAuditMiddleware(db);
  attachHlcMiddleware(db, deviceId);
  wireSyncRuntime(db);
  attachWriteBlock(db);
  return db;
}

class MemoryStorage {
  private map = new Map<string, string>();
  get length() {
    return this.map.size;
  }
  clear() {
    this.map.clear();
  }
  getItem(key: string) {
    return this.map.has(key) ? (this.map.get(key) as string) : null;
  }
  setItem(key: string, value: string) {
    this.map.set(key, String(value));
  }
  removeItem(key: string) {
    this.map.delete(key);
  }
  key(index: number) {
    return [...this.map.keys()][index] ?? null;
  }
}

export function installShell(hub: FakeHub | FakeLan): void {
  installFakeShell(hub);
  (globalThis as { localStorage?: unknown }).localStorage = new MemoryStorage();
}

/** Polls until the condition holds (10 s at most); the last value is returned either way. */
export async function until<T>(read: () => T | Promise<T>, ok: (value: T) => boolean, timeoutMs = 10_000): Promise<T> {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await read();
    if (ok(value) || Date.now() > deadline) return value;
    await new Promise((r) => setTimeout(r, 10));
  }
}

export const HUB = 'http://127.0.0.1:4242';
export const CLINIC = 'mv-ABCD-EFGH-JKMN';

/** A test's start: the fake hub as the shell, console lines silenced, a fresh synced database. */
export async function openEngineTest(hub: FakeHub | FakeLan): Promise<ClinicDatabase> {
  installShell(hub);
  vi.spyOn(console, 'info').mockImplementation(() => {});
  vi.spyOn(console, 'error').mockImplementation(() => {});
  return openSyncedDatabase();
}

/** A test's end: the engine stopped, its status reset, the database closed, the shell gone. */
export async function closeEngineTest(db: ClinicDatabase): Promise<void> {
  await cancelLanSync('leave-clinic', { reason: 'test-end' });
  resetPendingCount();
  resetStorageClosedForTests();
  await db.close();
  removeFakeShell();
  vi.restoreAllMocks();
}
