// An idle device's log: an hour of poll ticks (every 10 s) against a hub with nothing new writes the
// sync's first states and then nothing more, while a change of state (a pull that fails, then
// succeeds again) is still written.
import { afterEach, beforeEach, expect, it, vi } from 'vitest';
import type { ClinicDatabase } from '../../src/db/collections';
import { runPollTick } from '../../src/lib/sync/monitors/hubMonitors';
import { startLanSync } from '../../src/lib/sync/replication/engine';
import { currentTarget } from '../../src/lib/sync/replication/engineState';
import { syncImpediment } from '../../src/lib/sync/status/syncStatus';
import { FakeHub } from './fakeHub';
import { CLINIC, HUB, closeEngineTest, installShell, openSyncedDatabase, until } from './engineHarness';

let hub: FakeHub;
let db: ClinicDatabase;
let lines: string[];

beforeEach(async () => {
  hub = new FakeHub();
  installShell(hub);
  lines = [];
  // Every line the log file would keep (info and above); debug lines are not kept.
  const keep = (...args: unknown[]) => void lines.push(args.map((a) => (typeof a === 'string' ? a : JSON.stringify(a))).join(' '));
  vi.spyOn(console, 'info').mockImplementation(keep);
  vi.spyOn(console, 'warn').mockImplementation(keep);
  vi.spyOn(console, 'error').mockImplementation(keep);
  vi.spyOn(console, 'debug').mockImplementation(() => {});
  db = await openSyncedDatabase();
});

afterEach(async () => {
  await closeEngineTest(db);
  syncImpediment.next(null);
});

const pulls = () => hub.calls.filter((c) => c.cmd === 'lan_sync_pull').length;
const syncLines = () => lines.filter((l) => /"context":"lan-sync(-leg)?"/.test(l));

/** One poll tick, as the monitors' timer runs it, and the pulls it starts. */
async function tick(): Promise<void> {
  const target = currentTarget();
  if (!target) throw new Error('the sync is not running');
  const before = pulls();
  await runPollTick(target);
  await until(pulls, (n) => n >= before + 12);
  // The pulls' answers (empty) are handled before the next tick.
  await new Promise((resolve) => setTimeout(resolve, 5));
}

it('an idle hour of polls writes the first states only, and a failed pull and its recovery', async () => {
  await startLanSync(db, HUB, CLINIC);
  // The start's own lines, and the first tick's states.
  await tick();
  await tick();
  const settled = syncLines().length;
  const ticks = 360;
  for (let k = 2; k < ticks; k++) await tick();
  expect(pulls()).toBeGreaterThanOrEqual(ticks * 12);
  expect(syncLines().slice(settled)).toEqual([]);

  // A pull that fails is a change of state; so is the next one that succeeds.
  hub.fail('lan_sync_pull', 'connection refused', 1);
  const exits = (reason: string) => syncLines().slice(settled).filter((l) => l.includes('"leg":"pull-exit"') && l.includes(`"reason":"${reason}"`));
  await until(async () => (await tick(), exits('threw').length), (n) => n > 0);
  expect(exits('threw')).toHaveLength(1);
  // The collection's retry pulls again (the engine's wait after an error) and is written as ok.
  expect(await until(() => exits('ok').length, (n) => n > 0, 15_000)).toBe(1);
});
