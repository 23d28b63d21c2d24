// Randomized convergence of three clinic computers through the hub (the fake hub of tests/sync,
// which keeps the real hub's push rules), each with its own replication engine: random edits of
// random fields of a few shared records, computers cut off the LAN and back, hub restarts (new boot
// nonce, empty store), failovers to another computer, a computer hosting alone for a while,
// back-fill pages arriving while a push waits, failed pushes, and hub copies the local storage
// refuses to write (a pulled page or a back-fill page; a refused back-fill page is fetched again at
// the computer's next sync, as its cursor stayed before it). Once every computer is back and quiet:
// - every computer and the hub hold the same documents;
// - a field's edit that no other edit of that field happened concurrently with (every later edit
//   of it was made by a computer that had seen it) is the field's value;
// - of concurrent edits of one field, the value kept is one of them; for a medical or
//   key-demographic field every other one waits in a review entry.
// Every third edit keeps the updatedAt of the state it replaces (saves within one millisecond).
//
// CI runs a fixed seed. Any seed, and more runs, on demand:
//   FC_SEED=<n|random> FC_RUNS=<n> npx vitest run tests/sync/convergence
// (MORVID_SYNC_SEED and MORVID_SYNC_RUNS are read too).
// A failing run prints its seed, the steps that fail (shrunk) and the trace of what happened; those
// steps run alone with MORVID_SYNC_REPLAY='<the counterexample's JSON list>' (MORVID_SYNC_LOG=1
// shows the computers' log lines, MORVID_SYNC_STATES=1 the records at the end and the log of a
// failed run, MORVID_SYNC_WIRE=1 every push and pull of the records with their histories).
import { format } from 'node:util';
import fc from 'fast-check';
import { afterAll, beforeAll, describe, expect, it, vi } from 'vitest';
import { fieldCategory } from '../../../src/lib/sync/conflicts/conflictMerge';
import { sampleDocs } from '../../db/helpers';
import { FakeHub } from '../fakeHub';
import type { Device, Name } from './device';

type Doc = Record<string, unknown>;
type DeviceModule = typeof import('./device');

const DEVICES = 3;
const SEED_ENV = process.env.FC_SEED ?? process.env.MORVID_SYNC_SEED;
const SEED = SEED_ENV === undefined ? 46_046 : SEED_ENV === 'random' ? Date.now() % 2 ** 31 : Number(SEED_ENV);
const RUNS = Number(process.env.FC_RUNS ?? process.env.MORVID_SYNC_RUNS ?? 200);
const SETTLE_ROUNDS = 8;
const REPLAY = process.env.MORVID_SYNC_REPLAY;
const LOG = process.env.MORVID_SYNC_LOG === '1';
const STATES = process.env.MORVID_SYNC_STATES === '1';
const WIRE = process.env.MORVID_SYNC_WIRE === '1';

/** With MORVID_SYNC_WIRE=1: each push and pull of the edited records, as it went over the LAN. */
function wireLine(dev: number, nonce: string, cmd: string, args: Record<string, unknown>, reply: unknown): void {
  const watched = (doc: Doc | undefined) => doc !== undefined && RECORDS.some((r) => r.name === args.collection && r.id === doc.id);
  const show = (doc: Doc | null | undefined) => {
    if (!doc) return String(doc);
    const r = RECORDS.find((x) => x.id === doc.id);
    return `${String(doc.id)}[${r?.fields.map((f) => String(doc[f])).join('|')}]@${String(doc.hlc)} ${JSON.stringify((doc.syncHistory as Doc | undefined)?.seen ?? null)}`;
  };
  const lines: string[] = [];
  if (cmd === 'lan_sync_push') {
    const rows = (args.rows as Doc[]).filter((row) => watched(row.newDocumentState as Doc));
    const refused = (reply as Doc[]).filter((doc) => watched(doc));
    for (const row of rows) lines.push(`dev-${dev} push(${nonce.replace(/^0+/, '')}) ${show(row.newDocumentState as Doc)} over ${show(row.assumedMasterState as Doc)}`);
    for (const doc of refused) lines.push(`   refused with ${show(doc)}`);
  } else {
    const docs = ((reply as { documents?: Doc[] }).documents ?? []).filter((doc) => watched(doc));
    for (const doc of docs) lines.push(`dev-${dev} pull(${nonce.replace(/^0+/, '')}) ${show(doc)}`);
  }
  if (lines.length > 0) process.stdout.write(lines.join('\n') + '\n');
}

const RECORDS: { name: Name; id: string; fields: string[] }[] = [
  { name: 'patients', id: 'p-1', fields: ['phone', 'address', 'notes'] },
  { name: 'visits', id: 'v-1', fields: ['diagnosis', 'treatment', 'paymentAmount'] },
  { name: 'visits', id: 'v-2', fields: ['doctorNotes', 'treatment', 'paymentAmount'] },
];

type Step =
  | { t: 'edit'; dev: number; rec: number; field: number }
  | { t: 'offline'; dev: number }
  | { t: 'online'; dev: number }
  | { t: 'sync'; dev: number }
  | { t: 'restart' }
  | { t: 'failover'; to: number }
  | { t: 'alone'; dev: number }
  | { t: 'backfill'; dev: number; rec: number }
  | { t: 'glitch'; dev: number }
  | { t: 'refuse'; dev: number; rec: number };

const dev = fc.integer({ min: 0, max: DEVICES - 1 });
const rec = fc.integer({ min: 0, max: RECORDS.length - 1 });
const stepArb: fc.Arbitrary<Step> = fc.oneof(
  { weight: 6, arbitrary: fc.record({ t: fc.constant('edit' as const), dev, rec, field: fc.integer({ min: 0, max: 2 }) }) },
  { weight: 2, arbitrary: fc.record({ t: fc.constant('offline' as const), dev }) },
  { weight: 2, arbitrary: fc.record({ t: fc.constant('online' as const), dev }) },
  { weight: 5, arbitrary: fc.record({ t: fc.constant('sync' as const), dev }) },
  { weight: 1, arbitrary: fc.record({ t: fc.constant('restart' as const) }) },
  { weight: 1, arbitrary: fc.record({ t: fc.constant('failover' as const), to: dev }) },
  { weight: 1, arbitrary: fc.record({ t: fc.constant('alone' as const), dev }) },
  { weight: 2, arbitrary: fc.record({ t: fc.constant('backfill' as const), dev, rec }) },
  { weight: 1, arbitrary: fc.record({ t: fc.constant('glitch' as const), dev }) },
  { weight: 1, arbitrary: fc.record({ t: fc.constant('refuse' as const), dev, rec }) },
);

interface Edit {
  dev: number;
  key: string;
  field: string;
  value: string;
  /** The values of this field the computer had held when it made the edit. */
  seen: Set<string>;
}

const clinicUrl = (gen: number, d: number) => `http://10.${gen}.0.${d + 1}:4242`;
const aloneUrl = (d: number) => `http://127.0.${d + 1}.1:4242`;
const keyOf = (name: string, id: string, field: string) => `${name}/${id}/${field}`;

/** The LAN of one run: the clinic's hub of the current generation, hubs of computers alone, cuts. */
class Lan {
  gen = 0;
  host = 0;
  hub: FakeHub;
  readonly alone = new Map<number, FakeHub>();
  readonly offline = new Set<number>();
  readonly glitches = new Set<number>();
  private nonces = 0;

  constructor() {
    this.hub = this.newHub();
  }

  newHub(): FakeHub {
    return new FakeHub({ bootNonce: `${++this.nonces}`.padStart(32, '0') });
  }

  restart(): void {
    const nonce = `${++this.nonces}`.padStart(32, '0');
    this.hub.restart(nonce);
  }

  route(url: string): { hub: FakeHub; dev: number } | null {
    let m = /^http:\/\/10\.(\d+)\.0\.(\d+):4242$/.exec(url);
    if (m) {
      const d = Number(m[2]) - 1;
      if (Number(m[1]) !== this.gen || this.offline.has(d) || this.alone.has(d)) return null;
      return { hub: this.hub, dev: d };
    }
    m = /^http:\/\/127\.0\.(\d+)\.1:4242$/.exec(url);
    if (m) {
      const d = Number(m[1]) - 1;
      const hub = this.alone.get(d);
      return hub ? { hub, dev: d } : null;
    }
    return null;
  }

  invoke(cmd: string, args: Record<string, unknown>): Promise<unknown> {
    const at = this.route(String(args.hubBaseUrl));
    if (!at) return Promise.reject(`error sending request for url (${String(args.hubBaseUrl)}): connection refused`);
    if (cmd === 'lan_sync_push' && this.glitches.delete(at.dev)) return Promise.reject('error sending request: connection reset');
    const answer = at.hub.invoke(cmd, args);
    if (WIRE && (cmd === 'lan_sync_push' || cmd === 'lan_sync_pull')) void answer.then((reply) => wireLine(at.dev, at.hub.bootNonce, cmd, args, reply));
    return answer;
  }
}

let modules: DeviceModule[] = [];
/** The computers' log lines of the current run (shown when it fails, with MORVID_SYNC_STATES=1). */
let logLines: unknown[][] = [];
let lan: Lan;

beforeAll(async () => {
  if (!LOG) vi.spyOn(console, 'info').mockImplementation((...args: unknown[]) => void logLines.push(args));
  vi.spyOn(console, 'warn').mockImplementation(() => {});
  vi.spyOn(console, 'error').mockImplementation(() => {});
  (globalThis as { window?: unknown }).window = {
    __MORVID__: { kind: 'bridge', invoke: (cmd: string, args?: Record<string, unknown>) => lan.invoke(cmd, args ?? {}), listen: async () => () => undefined },
  };
  const store = new Map<string, string>();
  (globalThis as { localStorage?: unknown }).localStorage = {
    getItem: (k: string) => store.get(k) ?? null,
    setItem: (k: string, v: string) => void store.set(k, String(v)),
    removeItem: (k: string) => void store.delete(k),
    clear: () => store.clear(),
    key: (i: number) => [...store.keys()][i] ?? null,
    get length() {
      return store.size;
    },
  };
  for (let i = 0; i < DEVICES; i++) {
    vi.resetModules();
    modules.push(await import('./device'));
  }
});

afterAll(() => {
  delete (globalThis as { window?: unknown }).window;
  modules = [];
  vi.restoreAllMocks();
});

function seedHub(hub: FakeHub): void {
  const at = Date.now() - 60_000;
  const stamp = { createdAt: at, updatedAt: at, hlc: `${at}:0:founder`, clinicId: 'mv-RAND-SYNC-TEST' };
  hub.put('patients', { ...sampleDocs().patients, id: 'p-1', address: 'دمشق', notes: '', ...stamp });
  for (const id of ['v-1', 'v-2']) hub.put('visits', { ...sampleDocs().visits, id, patientId: 'p-1', doctorNotes: '', ...stamp });
}

/** A document as text to compare: keys sorted, a live document's absent _deleted as false. */
const sorted = (doc: Doc | undefined) =>
  doc ? JSON.stringify(Object.fromEntries(Object.entries({ _deleted: false, ...doc }).sort(([a], [b]) => a.localeCompare(b)))) : 'absent';

async function run(steps: Step[]): Promise<void> {
  lan = new Lan();
  logLines = [];
  seedHub(lan.hub);
  const initial = new Map<string, string>();
  for (const r of RECORDS) for (const f of r.fields) initial.set(keyOf(r.name, r.id, f), JSON.stringify(lan.hub.get(r.name, r.id)![f]));
  const devices: Device[] = [];
  const trace: string[] = [];
  const edits: Edit[] = [];
  /** Per computer, the records whose back-fill page its storage refused: fetched again at its next sync. */
  const refetch = new Map<number, Set<number>>();
  let counter = 0;
  try {
    for (let d = 0; d < DEVICES; d++) devices.push(await modules[d].openDevice(`dev-${d}`));
    /** A back-fill page of one record from the hub the computer is on; refused ones wait for its next sync. */
    const backfill = async (d: number, recIndex: number) => {
      const r = RECORDS[recIndex];
      const at = devices[d].connectedUrl();
      const hub = at ? lan.route(at)?.hub : undefined;
      const copy = hub?.get(r.name, r.id);
      if (!copy) return;
      const refused = await devices[d].backfill(r.name, [{ ...copy }]);
      const waiting = refetch.get(d) ?? new Set<number>();
      if (refused.includes(r.id)) waiting.add(recIndex);
      else waiting.delete(recIndex);
      refetch.set(d, waiting);
    };
    const urlOf = (d: number) => (lan.alone.has(d) ? aloneUrl(d) : clinicUrl(lan.gen, d));
    /** Brings a computer in step with the hub it should be on: reconnects after a restart or a move. */
    const sync = async (d: number) => {
      if (lan.offline.has(d) && !lan.alone.has(d)) return;
      const device = devices[d];
      const hub = lan.alone.get(d) ?? lan.hub;
      if (device.connectedUrl() !== urlOf(d) || device.connectedNonce() !== hub.bootNonce) {
        if (device.connectedUrl() !== null && device.connectedUrl() === urlOf(d)) await device.disconnect();
        await device.connect(urlOf(d));
      } else {
        device.resync();
      }
      await device.quiet();
      for (const recIndex of [...(refetch.get(d) ?? [])]) await backfill(d, recIndex);
      if (refetch.get(d)?.size) await device.quiet();
    };
    await Promise.all(devices.map((_, d) => sync(d)));

    /** With the log on: the edited fields as each computer and the hub hold them now. */
    const dump = async (label: string) => {
      if (!LOG && !(STATES && label.startsWith('--'))) return;
      const lines = [`== ${label}`];
      for (const r of RECORDS) {
        const show = (doc: Doc | undefined) => (doc ? r.fields.map((f) => String(doc[f])).join(' | ') + ` @${String(doc.hlc)}` : 'absent');
        lines.push(`  ${r.id} hub(${lan.gen}): ${show(lan.hub.get(r.name, r.id))}`);
        for (const device of devices) lines.push(`  ${r.id} ${device.deviceId}: ${show(await device.read(r.name, r.id))}`);
      }
      process.stdout.write(lines.join('\n') + '\n');
    };
    for (const step of steps) {
      await dump(JSON.stringify(step));
      trace.push(JSON.stringify(step));
      switch (step.t) {
        case 'edit': {
          const r = RECORDS[step.rec];
          const field = r.fields[step.field];
          const key = keyOf(r.name, r.id, field);
          const value = field === 'paymentAmount' ? 1000 + ++counter : `${field}-${step.dev}-${++counter}`;
          // Every third edit is saved within the millisecond of the state it replaces: its
          // updatedAt alone does not tell the two apart.
          const held = await devices[step.dev].edit(r.name, r.id, { [field]: value }, counter % 3 === 0);
          edits.push({ dev: step.dev, key, field, value: JSON.stringify(value), seen: held.get(field) ?? new Set() });
          break;
        }
        case 'offline':
          if (lan.offline.has(step.dev) || step.dev === lan.host) break;
          lan.offline.add(step.dev);
          await devices[step.dev].disconnect();
          break;
        case 'online':
          if (!lan.offline.has(step.dev)) break;
          lan.offline.delete(step.dev);
          lan.alone.delete(step.dev);
          await sync(step.dev);
          break;
        case 'sync':
          await sync(step.dev);
          break;
        case 'restart':
          lan.restart();
          // The hosting computer's own replication is the first to notice.
          await sync(lan.host);
          break;
        case 'failover':
          if (step.to === lan.host || lan.offline.has(step.to)) break;
          lan.gen += 1;
          lan.host = step.to;
          lan.hub = lan.newHub();
          await sync(step.to);
          break;
        case 'alone':
          if (!lan.offline.has(step.dev) || lan.alone.has(step.dev)) break;
          lan.alone.set(step.dev, lan.newHub());
          await sync(step.dev);
          break;
        case 'backfill':
          await backfill(step.dev, step.rec);
          break;
        case 'glitch':
          lan.glitches.add(step.dev);
          break;
        case 'refuse': {
          const r = RECORDS[step.rec];
          devices[step.dev].refuseNextPulledWrite(r.name, r.id);
          break;
        }
      }
    }

    // Everyone back, on the clinic's hub, until nothing moves.
    await dump('-- all back --');
    trace.push('-- all back --');
    lan.glitches.clear();
    for (let d = 0; d < DEVICES; d++) {
      lan.offline.delete(d);
      lan.alone.delete(d);
    }
    let states: string[] = [];
    for (let round = 0; round < SETTLE_ROUNDS; round++) {
      await Promise.all(devices.map((_, d) => sync(d)));
      const now: string[] = [];
      for (const r of RECORDS) {
        now.push(sorted(lan.hub.get(r.name, r.id)));
        for (const device of devices) now.push(sorted(await device.read(r.name, r.id)));
      }
      if (round > 0 && now.join('\n') === states.join('\n')) break;
      states = now;
    }

    await dump('-- settled --');
    // Every computer holds the hub's documents.
    for (const r of RECORDS) {
      const onHub = lan.hub.get(r.name, r.id);
      for (const device of devices) expect(sorted(await device.read(r.name, r.id)), `${device.deviceId} ${r.name}/${r.id}`).toBe(sorted(onHub));
    }
    // Field by field: the edits no later edit superseded are what the field holds, or waits in review.
    const reviews = devices.flatMap((d) => d.pendingReviews());
    for (const r of RECORDS) {
      const onHub = lan.hub.get(r.name, r.id)!;
      for (const field of r.fields) {
        const key = keyOf(r.name, r.id, field);
        const mine = edits.filter((e) => e.key === key);
        const latest = mine.filter((e) => !mine.some((later) => later !== e && later.seen.has(e.value)));
        const final = JSON.stringify(onHub[field]);
        if (latest.length === 0) {
          expect(final, `${key}: no edit, the first value`).toBe(initial.get(key));
          continue;
        }
        const values = latest.map((e) => e.value);
        expect(values, `${key}: the value kept is one of the latest edits ${values.join(' ')}`).toContain(final);
        if (latest.length === 1) continue;
        const category = fieldCategory(field);
        if (category !== 'medical' && category !== 'key-demographic') continue;
        for (const value of values) {
          if (value === final) continue;
          const waiting = reviews.some(
            (c) => c.collection === r.name && c.documentId === r.id && c.field === field && [JSON.stringify(c.localValue), JSON.stringify(c.remoteValue)].includes(value),
          );
          expect(waiting, `${key}: the concurrent edit ${value} is kept or in a review entry`).toBe(true);
        }
      }
    }
  } catch (err) {
    const message = err instanceof Error ? err.message : String(err);
    if (STATES) process.stdout.write(logLines.map((args) => format(...args)).join('\n') + '\n');
    throw new Error(`${message}\n  trace:\n    ${trace.join('\n    ')}`, { cause: err });
  } finally {
    for (const device of devices) await device.close();
  }
}

/**
 * Steps random seeds found losing an edit, run on every CI run. The hub's new instance got a stale
 * copy first; the computer that had the phone edit merged back to its own contents but kept its own
 * clock, older than the copy another computer's merge had left there: the hub refused the push
 * for its clock, and the merge after the refusal gave the phone up (seed 678209644).
 */
const FOUND: Step[][] = [
  [
    { t: 'edit', dev: 1, rec: 0, field: 0 },
    { t: 'sync', dev: 0 },
    { t: 'edit', dev: 0, rec: 0, field: 0 },
    { t: 'edit', dev: 2, rec: 0, field: 1 },
    { t: 'restart' },
    { t: 'failover', to: 1 },
    { t: 'sync', dev: 0 },
    { t: 'sync', dev: 0 },
    { t: 'restart' },
    { t: 'sync', dev: 1 },
  ],
  // Two saves of v-1 within one millisecond (the second computer's over the first's): the hub told
  // the states apart by updatedAt alone and took the other computer's push, made over the first
  // state, with no merge; the diagnosis saved in between was lost without review (random seeds
  // hit it when two saves fell in one millisecond by chance; the CI seed does with every third
  // edit saved so).
  [
    { t: 'edit', dev: 0, rec: 0, field: 0 },
    { t: 'edit', dev: 0, rec: 0, field: 0 },
    { t: 'edit', dev: 1, rec: 1, field: 0 },
    { t: 'edit', dev: 0, rec: 1, field: 0 },
    { t: 'failover', to: 0 },
    { t: 'edit', dev: 0, rec: 0, field: 0 },
    { t: 'offline', dev: 0 },
  ],
  // A back-fill page merged the hub's treatment into a diagnosis edit waiting for its push, while
  // the push's own merge of the hub's refusal lost its write to that one: the base stayed the
  // state before both, so the treatment typed next, over the hub's, read as concurrent with it and
  // went to review instead of the record (seed 1937769238).
  [
    { t: 'edit', dev: 0, rec: 1, field: 1 },
    { t: 'edit', dev: 2, rec: 1, field: 0 },
    { t: 'backfill', dev: 2, rec: 1 },
    { t: 'edit', dev: 2, rec: 1, field: 1 },
    { t: 'alone', dev: 0 },
    { t: 'offline', dev: 0 },
    { t: 'sync', dev: 0 },
    { t: 'failover', to: 0 },
  ],
  // Shrunk steps of seed 1460111123, which lost an edit in its run; alone they kept every edit even
  // before the two mends above (the loss needed the timing of that run), kept as a regression.
  [
    { t: 'edit', dev: 0, rec: 1, field: 0 },
    { t: 'glitch', dev: 0 },
    { t: 'failover', to: 2 },
    { t: 'online', dev: 0 },
    { t: 'offline', dev: 0 },
    { t: 'refuse', dev: 1, rec: 0 },
    { t: 'failover', to: 1 },
    { t: 'alone', dev: 0 },
    { t: 'offline', dev: 0 },
    { t: 'edit', dev: 1, rec: 1, field: 1 },
    { t: 'edit', dev: 0, rec: 1, field: 1 },
    { t: 'sync', dev: 2 },
    { t: 'sync', dev: 2 },
    { t: 'backfill', dev: 2, rec: 1 },
  ],
  // Shrunk steps of seed 1961798537, which lost an edit in its run; alone they kept every edit even
  // before the two mends above (the loss needed the timing of that run), kept as a regression.
  [
    { t: 'edit', dev: 1, rec: 1, field: 0 },
    { t: 'failover', to: 1 },
    { t: 'edit', dev: 0, rec: 1, field: 2 },
    { t: 'edit', dev: 1, rec: 1, field: 0 },
    { t: 'backfill', dev: 2, rec: 1 },
    { t: 'restart' },
    { t: 'backfill', dev: 0, rec: 0 },
    { t: 'failover', to: 0 },
    { t: 'edit', dev: 1, rec: 0, field: 1 },
    { t: 'sync', dev: 0 },
    { t: 'offline', dev: 2 },
    { t: 'alone', dev: 1 },
  ],
  // A computer pulled the treatment another had saved, and was in step with it; the hub restarted
  // twice, its new instance got the copy from before that edit from the computer that hosts, and
  // the pull took that older copy as the hub's change: the treatment was undone everywhere (seed
  // 18010080; the loss needs the edit's push to reach the hub before the pull, so not every run).
  [
    { t: 'edit', dev: 2, rec: 2, field: 1 },
    { t: 'sync', dev: 1 },
    { t: 'restart' },
    { t: 'sync', dev: 1 },
    { t: 'restart' },
    { t: 'sync', dev: 0 },
    { t: 'edit', dev: 1, rec: 2, field: 0 },
    { t: 'edit', dev: 2, rec: 0, field: 2 },
    { t: 'edit', dev: 0, rec: 1, field: 0 },
  ],
  // The same road's merge, stamped with the clock's now to go up over the older copy, read as newer
  // than the address the first computer saved again meanwhile, and kept the earlier one (seeds
  // 1442811466, 1616609627, 1816460463).
  [
    { t: 'edit', dev: 1, rec: 0, field: 1 },
    { t: 'sync', dev: 0 },
    { t: 'failover', to: 2 },
    { t: 'edit', dev: 1, rec: 0, field: 1 },
  ],
  // After the failover the second computer's push of its new phone, made over the first one's
  // phone it had pulled, met the new hub's founder copy: the refusal recorded that older copy as
  // the base, and the first computer's phone arriving next read as a change on the hub concurrent
  // with the edit made over it; the superseded phone was kept (seed 150443367).
  [
    { t: 'edit', dev: 0, rec: 0, field: 0 },
    { t: 'sync', dev: 1 },
    { t: 'failover', to: 2 },
    { t: 'online', dev: 0 },
    { t: 'alone', dev: 0 },
    { t: 'edit', dev: 1, rec: 0, field: 0 },
    { t: 'sync', dev: 2 },
  ],
  // A restarted hub took, unchecked, the third computer's doctorNotes made over the first copy,
  // while the others held the second computer's; met there, the second one's read as the earlier
  // state of the third one's, and on the failover hub the third one's as the later: the second
  // notes were dropped with no review (seed 614989885). Told apart now by the copies' histories.
  [
    { t: 'edit', dev: 1, rec: 2, field: 0 },
    { t: 'sync', dev: 0 },
    { t: 'edit', dev: 2, rec: 2, field: 0 },
    { t: 'restart' },
    { t: 'failover', to: 1 },
    { t: 'online', dev: 0 },
  ],
  // A computer that had pulled only the second of two addresses met the first on the new hub and
  // took it as a change there (seed 1788585664).
  [
    { t: 'edit', dev: 2, rec: 0, field: 1 },
    { t: 'sync', dev: 1 },
    { t: 'edit', dev: 2, rec: 0, field: 1 },
    { t: 'sync', dev: 0 },
    { t: 'failover', to: 1 },
    { t: 'edit', dev: 0, rec: 0, field: 0 },
    { t: 'backfill', dev: 0, rec: 0 },
    { t: 'offline', dev: 0 },
  ],
  // Two roads the histories first got wrong. A pulled copy concurrent with an edit waiting for its
  // push, merged by the pull as well as by the push's refusal: the two merges raced and the
  // computer was left with a base the hub no longer held, never taking the hub's later copy.
  [
    { t: 'edit', dev: 0, rec: 0, field: 1 },
    { t: 'sync', dev: 2 },
    { t: 'edit', dev: 1, rec: 0, field: 0 },
    { t: 'edit', dev: 0, rec: 0, field: 0 },
    { t: 'offline', dev: 0 },
    { t: 'failover', to: 1 },
    { t: 'backfill', dev: 0, rec: 0 },
  ],
  // A merge that kept the hub's treatment and sent the other to review counted as a new write of
  // the treatment: the treatment the second computer had saved over the kept one read as
  // concurrent with it and went to review too, the superseded one staying.
  [
    { t: 'edit', dev: 0, rec: 0, field: 0 },
    { t: 'edit', dev: 1, rec: 1, field: 1 },
    { t: 'edit', dev: 1, rec: 1, field: 1 },
    { t: 'offline', dev: 1 },
    { t: 'edit', dev: 0, rec: 1, field: 1 },
    { t: 'online', dev: 0 },
    { t: 'sync', dev: 0 },
  ],
];

describe('three computers through hub restarts, failovers and cuts', () => {
  it.skipIf(REPLAY !== undefined)('steps that once lost an edit keep it', { retry: 0, timeout: 120_000 }, async () => {
    for (const steps of FOUND) await run(steps);
  });

  it.runIf(REPLAY !== undefined)('replay the given steps', { retry: 0, timeout: 600_000 }, async () => {
    await run(JSON.parse(REPLAY!) as Step[]);
  });

  it.skipIf(REPLAY !== undefined)(`converge and keep every edit (seed ${SEED}, ${RUNS} runs)`, { retry: 0, timeout: 600_000 }, async () => {
    await fc.assert(
      fc.asyncProperty(fc.array(stepArb, { minLength: 4, maxLength: 24 }), (steps) => run(steps)),
      { seed: SEED, numRuns: RUNS },
    );
  });
});
