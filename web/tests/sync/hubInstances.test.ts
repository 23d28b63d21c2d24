// Sync keeps every edit when the hub restarts, fails over or moves: the state this device last
// agreed with a hub for each document (its base) outlives the hub instance, so a merge after a new
// instance still compares both sides with it. Each road of the table is one device and the hubs it
// meets; "the other device" is what that device's push left on a hub.
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import type { ClinicDatabase } from '../../src/db/collections';
import { recordLocalWrite } from '../../src/db/syncHistory';
import { getPendingConflicts, resetConflictQueueForTests } from '../../src/lib/sync/conflicts/conflictQueue';
import { cancelLanSync, startLanSync } from '../../src/lib/sync/replication/engine';
import { reseedsSettled } from '../../src/lib/sync/replication/engineState';
import { sampleDocs } from '../db/helpers';
import { FakeHub, FakeLan } from './fakeHub';
import { CLINIC, closeEngineTest, openEngineTest, until } from './engineHarness';

type Doc = Record<string, unknown>;

const HUB = 'http://192.168.1.20:4242';
const OWN_HUB = 'http://127.0.0.1:4242';
const NONCE = (c: string) => c.repeat(32);

let lan: FakeLan;
let db: ClinicDatabase;
let clock = Date.now();

/** A later stamp each call: the edits of the road happen one after the other. */
function later(): { updatedAt: number; hlc: string } {
  clock += 1_000;
  return { updatedAt: clock, hlc: `${clock}:0:dev-b` };
}

beforeEach(async () => {
  lan = new FakeLan();
  db = await openEngineTest(lan);
  resetConflictQueueForTests();
  clock = Date.now();
});

afterEach(async () => {
  await closeEngineTest(db);
  resetConflictQueueForTests();
});

type Name = 'visits' | 'patients';
const local = async (name: Name, id: string) => (await db[name].findOne(id).exec())?.toJSON() as Doc | undefined;

/** Starts (or re-points) replication to a hub and waits until the document is in step both ways. */
async function syncWith(url: string, name: Name, id: string, settled: (here: Doc | undefined, there: Doc | undefined) => boolean): Promise<void> {
  await startLanSync(db, url, CLINIC);
  await until(
    async () => ({ here: await local(name, id), there: lan.hubs.get(url)?.get(name, id) }),
    ({ here, there }) => settled(here, there),
  );
  await reseedsSettled();
}

async function editHere(name: Name, id: string, patch: Doc): Promise<void> {
  const doc = await db[name].findOne(id).exec();
  await doc!.incrementalPatch({ ...patch, updatedAt: Date.now() + 5_000 });
}

/** Another device's edit of the hub's copy, as its accepted push leaves it. */
function editThere(hub: FakeHub, name: Name, id: string, patch: Doc): void {
  hub.put(name, { ...hub.get(name, id)!, ...patch, ...later() });
}

const visit = () => ({ ...sampleDocs().visits, treatment: 'راحة', hlc: `${clock}:0:dev-b` });
const PATIENT = 'p1';
const patient = () => ({ ...sampleDocs().patients, id: PATIENT, address: 'دمشق', hlc: `${clock}:0:dev-b` });

describe('a hub restart (new boot nonce, empty store)', () => {
  it.each([
    ['this device edited diagnosis offline, the other pushed treatment first', { diagnosis: 'التهاب' }, { treatment: 'مضاد حيوي' }, { diagnosis: 'التهاب', treatment: 'مضاد حيوي' }],
    ['the other edited treatment, this device did nothing', null, { treatment: 'مضاد حيوي' }, { diagnosis: 'زكام', treatment: 'مضاد حيوي' }],
  ] as const)('%s: both edits stay, and no review is asked for', async (_road, mine, theirs, expected) => {
    const hub = lan.at(HUB, new FakeHub({ bootNonce: NONCE('a') }));
    hub.put('visits', visit());
    await syncWith(HUB, 'visits', 'v1', (here) => here !== undefined);
    await cancelLanSync('rediscovery-reconnect', { reason: 'mid-session-connection-loss-rediscovery' });
    if (mine) await editHere('visits', 'v1', mine);
    const before = hub.get('visits', 'v1')!;
    hub.restart(NONCE('b'));
    // The other device reached the new instance first: its copy holds its edit on the old base.
    hub.put('visits', { ...before, ...theirs, ...later() });
    await syncWith(HUB, 'visits', 'v1', (here, there) =>
      Object.entries(expected).every(([k, v]) => here?.[k] === v && there?.[k] === v),
    );
    for (const side of [await local('visits', 'v1'), hub.get('visits', 'v1')]) expect(side).toMatchObject(expected);
    expect(getPendingConflicts()).toEqual([]);
  });
});

describe('a hub restart whose /status does not answer when this device connects again', () => {
  // The hub's own computer: it starts its hub again and connects before the hub answers (a loaded
  // machine), while the other computer's copy reaches the new instance first.
  it.each([
    ['patients', PATIENT, { phone: '0944123456' }, { address: 'دمشق - المزة' }],
    ['visits', 'v1', { diagnosis: 'التهاب' }, { treatment: 'مضاد حيوي' }],
  ] as const)('%s: the edit made here while the hub was down and the other device\'s both stay, no review', async (name, id, mine, theirs) => {
    const hub = lan.at(HUB, new FakeHub({ bootNonce: NONCE('a') }));
    hub.put(name, name === 'patients' ? { ...patient(), phone: '', address: '' } : visit());
    await syncWith(HUB, name, id, (here) => here !== undefined);
    await cancelLanSync('rediscovery-reconnect', { reason: 'mid-session-connection-loss-rediscovery' });
    await editHere(name, id, mine);
    const before = hub.get(name, id)!;
    hub.restart(NONCE('b'));
    hub.put(name, { ...before, ...theirs, ...later() });
    hub.fail('lan_sync_get', 'error sending request for url (/status): operation timed out', 3);
    const expected = { ...mine, ...theirs };
    await syncWith(HUB, name, id, (here, there) => Object.entries(expected).every(([k, v]) => here?.[k] === v && there?.[k] === v));
    for (const side of [await local(name, id), hub.get(name, id)]) expect(side).toMatchObject(expected);
    expect(getPendingConflicts()).toEqual([]);
  });
});

describe('a hub restart after this device pushed its edit', () => {
  it.each([
    ['made before this device edited', -1],
    ['made after this device edited', 1],
  ] as const)('the other reached the new instance first with an edit of another field %s: both edits stay', async (_when, order) => {
    const hub = lan.at(HUB, new FakeHub({ bootNonce: NONCE('a') }));
    hub.put('visits', visit());
    await syncWith(HUB, 'visits', 'v1', (here) => here !== undefined);
    const before = hub.get('visits', 'v1')!;
    await editHere('visits', 'v1', { treatment: 'مضاد حيوي' });
    await until(() => hub.get('visits', 'v1')?.treatment, (t) => t === 'مضاد حيوي');
    await cancelLanSync('rediscovery-reconnect', { reason: 'mid-session-connection-loss-rediscovery' });
    const mine = hub.get('visits', 'v1')!;
    hub.restart(NONCE('b'));
    // The other device edited the state before this device's edit, offline, and pushed it first.
    const at = Number(String(mine.hlc).split(':')[0]) + order * 500;
    hub.put('visits', { ...before, diagnosis: 'التهاب', updatedAt: at, hlc: `${at}:0:dev-b` });
    const expected = { diagnosis: 'التهاب', treatment: 'مضاد حيوي' };
    await syncWith(HUB, 'visits', 'v1', (here, there) => Object.entries(expected).every(([k, v]) => here?.[k] === v && there?.[k] === v));
    for (const side of [await local('visits', 'v1'), hub.get('visits', 'v1')]) expect(side).toMatchObject(expected);
    expect(getPendingConflicts()).toEqual([]);
  });

  it("an edit this device took from the hub in a merge stays when the new instance gets a copy from before it", async () => {
    const hub = lan.at(HUB, new FakeHub({ bootNonce: NONCE('a') }));
    hub.put('visits', visit());
    await syncWith(HUB, 'visits', 'v1', (here) => here !== undefined);
    const before = hub.get('visits', 'v1')!;
    // The other device's edit reaches the hub first; this device's push of its own meets it there
    // (the pulls held back, so the merge is the push's) and goes up merged.
    const release = hub.hold('lan_sync_pull');
    editThere(hub, 'visits', 'v1', { treatment: 'مضاد حيوي' });
    await editHere('visits', 'v1', { diagnosis: 'التهاب' });
    const expected = { diagnosis: 'التهاب', treatment: 'مضاد حيوي' };
    await until(() => hub.get('visits', 'v1'), (there) => Object.entries(expected).every(([k, v]) => there?.[k] === v));
    release();
    await cancelLanSync('rediscovery-reconnect', { reason: 'mid-session-connection-loss-rediscovery' });
    // The new instance got its copy from a device that never saw either edit.
    hub.restart(NONCE('b'));
    hub.put('visits', before);
    await syncWith(HUB, 'visits', 'v1', (here, there) => Object.entries(expected).every(([k, v]) => here?.[k] === v && there?.[k] === v));
    for (const side of [await local('visits', 'v1'), hub.get('visits', 'v1')]) expect(side).toMatchObject(expected);
  });

  it.each([
    ['as it was', {}, { treatment: 'مضاد حيوي' }],
    ['with that device\'s own earlier edit of another field', { diagnosis: 'التهاب' }, { treatment: 'مضاد حيوي', diagnosis: 'التهاب' }],
  ] as const)("another device's edit this device pulled stays when the new instance gets a copy from before it, %s", async (_copy, theirs, expected) => {
    const hub = lan.at(HUB, new FakeHub({ bootNonce: NONCE('a') }));
    hub.put('visits', visit());
    await syncWith(HUB, 'visits', 'v1', (here) => here !== undefined);
    const before = hub.get('visits', 'v1')!;
    // The third device's edit, made offline before the one this device pulls, with an older clock.
    const offline = later();
    editThere(hub, 'visits', 'v1', { treatment: 'مضاد حيوي' });
    await cancelLanSync('rediscovery-reconnect', { reason: 'mid-session-connection-loss-rediscovery' });
    await syncWith(HUB, 'visits', 'v1', (here) => here?.treatment === 'مضاد حيوي');
    await cancelLanSync('rediscovery-reconnect', { reason: 'mid-session-connection-loss-rediscovery' });
    // The new instance got its copy from a device that never saw that edit.
    hub.restart(NONCE('b'));
    hub.put('visits', Object.keys(theirs).length > 0 ? { ...before, ...theirs, ...offline } : before);
    await syncWith(HUB, 'visits', 'v1', (here, there) => Object.entries(expected).every(([k, v]) => here?.[k] === v && there?.[k] === v));
    for (const side of [await local('visits', 'v1'), hub.get('visits', 'v1')]) expect(side).toMatchObject(expected);
    expect(getPendingConflicts()).toEqual([]);
  });

  it("this device's edit over another device's pulled edit stays when the new instance first refuses it with a copy from before both", async () => {
    const hub = lan.at(HUB, new FakeHub({ bootNonce: NONCE('a') }));
    hub.put('visits', visit());
    await syncWith(HUB, 'visits', 'v1', (here) => here !== undefined);
    const before = hub.get('visits', 'v1')!;
    editThere(hub, 'visits', 'v1', { treatment: 'مضاد حيوي' });
    await cancelLanSync('rediscovery-reconnect', { reason: 'mid-session-connection-loss-rediscovery' });
    await syncWith(HUB, 'visits', 'v1', (here) => here?.treatment === 'مضاد حيوي');
    const theirs = hub.get('visits', 'v1')!;
    await cancelLanSync('rediscovery-reconnect', { reason: 'mid-session-connection-loss-rediscovery' });
    // The new instance got the copy from before that edit; this device, not yet back, edits the
    // treatment it pulled. Its push is refused with that older copy, and the device that made the
    // pulled edit reaches the instance before the merge goes up again.
    hub.restart(NONCE('b'));
    hub.put('visits', before);
    await editHere('visits', 'v1', { treatment: 'مسكن' });
    const invoke = hub.invoke.bind(hub);
    let refusals = 0;
    hub.invoke = async (cmd, args) => {
      const answer = await invoke(cmd, args);
      if (cmd === 'lan_sync_push' && Array.isArray(answer) && answer.length > 0 && ++refusals === 1) hub.put('visits', theirs);
      return answer;
    };
    await syncWith(HUB, 'visits', 'v1', (here, there) => here?.treatment === 'مسكن' && there?.treatment === 'مسكن' && refusals > 0);
    for (const side of [await local('visits', 'v1'), hub.get('visits', 'v1')]) expect(side).toMatchObject({ treatment: 'مسكن' });
    expect(getPendingConflicts()).toEqual([]);
  });

  it("another device's later edit of a field, made over this device's pushed edit, stays though this device then edited another field", async () => {
    const hub = lan.at(HUB, new FakeHub({ bootNonce: NONCE('a') }));
    hub.put('visits', visit());
    await syncWith(HUB, 'visits', 'v1', (here) => here !== undefined);
    await editHere('visits', 'v1', { paymentAmount: 2000 });
    await until(() => hub.get('visits', 'v1')?.paymentAmount, (p) => p === 2000);
    await cancelLanSync('rediscovery-reconnect', { reason: 'mid-session-connection-loss-rediscovery' });
    const mine = hub.get('visits', 'v1')!;
    hub.restart(NONCE('b'));
    // The other device had this device's edit, changed the amount again and reached the new
    // instance first; this device, not yet back, edits the diagnosis (its state's clock is newest).
    const at = Number(String(mine.hlc).split(':')[0]) + 1;
    hub.put('visits', { ...mine, paymentAmount: 2500, updatedAt: at, hlc: `${at}:0:dev-b` });
    await until(() => Date.now(), (t) => t > at + 5);
    await editHere('visits', 'v1', { diagnosis: 'التهاب' });
    const expected = { paymentAmount: 2500, diagnosis: 'التهاب' };
    await syncWith(HUB, 'visits', 'v1', (here, there) => Object.entries(expected).every(([k, v]) => here?.[k] === v && there?.[k] === v));
    for (const side of [await local('visits', 'v1'), hub.get('visits', 'v1')]) expect(side).toMatchObject(expected);
    expect(getPendingConflicts()).toEqual([]);
  });

  it('the other edited the same medical field on the state before: the hub keeps one, the other waits in review', async () => {
    const hub = lan.at(HUB, new FakeHub({ bootNonce: NONCE('a') }));
    hub.put('visits', visit());
    await syncWith(HUB, 'visits', 'v1', (here) => here !== undefined);
    const before = hub.get('visits', 'v1')!;
    await editHere('visits', 'v1', { diagnosis: 'ربو' });
    await until(() => hub.get('visits', 'v1')?.diagnosis, (d) => d === 'ربو');
    await cancelLanSync('rediscovery-reconnect', { reason: 'mid-session-connection-loss-rediscovery' });
    hub.restart(NONCE('b'));
    hub.put('visits', { ...before, diagnosis: 'التهاب', ...later() });
    await syncWith(HUB, 'visits', 'v1', (here, there) => here?.diagnosis === there?.diagnosis);
    await until(() => getPendingConflicts(), (c) => c.length > 0);
    const [entry] = getPendingConflicts();
    expect(entry).toMatchObject({ collection: 'visits', documentId: 'v1', field: 'diagnosis' });
    expect([entry.localValue, entry.remoteValue].sort()).toEqual(['التهاب', 'ربو'].sort());
  });
});

describe('a computer cut off the LAN hosts alone for a while, then comes back', () => {
  it.each([
    ['patients', PATIENT, { phone: '0933111222' }, { address: 'حلب' }],
    ['visits', 'v1', { paymentAmount: 2000 }, { visitType: 'followup' }],
  ] as const)('%s: the edit made while alone and the one made on the clinic hub both stay', async (name, id, mine, theirs) => {
    const clinicHub = lan.at(HUB, new FakeHub({ bootNonce: NONCE('a') }));
    const ownHub = lan.at(OWN_HUB, new FakeHub({ bootNonce: NONCE('c') }));
    clinicHub.put(name, name === 'patients' ? patient() : visit());
    await syncWith(HUB, name, id, (here) => here !== undefined);
    // Cut off: it promotes itself and syncs with its own hub, where the edit is made and accepted.
    await cancelLanSync('rediscovery-reconnect', { reason: 'mid-session-connection-loss-rediscovery' });
    await syncWith(OWN_HUB, name, id, (_here, there) => there !== undefined);
    await editHere(name, id, mine);
    const [field, value] = Object.entries(mine)[0];
    await until(() => ownHub.get(name, id)?.[field], (v) => v === value);
    // Meanwhile, on the clinic's hub, another computer changed another field later.
    clock = Date.now() + 10_000;
    editThere(clinicHub, name, id, theirs);
    const expected = { ...mine, ...theirs };
    await syncWith(HUB, name, id, (here, there) => Object.entries(expected).every(([k, v]) => here?.[k] === v && there?.[k] === v));
    for (const side of [await local(name, id), clinicHub.get(name, id)]) expect(side).toMatchObject(expected);
    expect(getPendingConflicts()).toEqual([]);
  });
});

describe('copies that carry their causal history meet on a new instance', () => {
  /** The next state of a copy as a device of this build writes it: its clock, and the write in the copy's history. */
  function writtenBy(node: string, previous: Doc, patch: Doc): Doc {
    const { updatedAt, hlc } = later();
    const next: Doc = { ...previous, ...patch, updatedAt, hlc: hlc.replace(/dev-b$/, node) };
    recordLocalWrite(next, previous, node);
    return next;
  }

  it("another device's concurrent edit of the same medical field, taken unchecked by the new instance, goes to review", async () => {
    const hub = lan.at(HUB, new FakeHub({ bootNonce: NONCE('a') }));
    const founder = visit();
    hub.put('visits', founder);
    // The second device's notes, made over the first copy, reach the hub and this device.
    const theirs = writtenBy('dev-b', founder, { doctorNotes: 'متابعة بعد أسبوع' });
    hub.put('visits', theirs);
    await syncWith(HUB, 'visits', 'v1', (here) => here?.doctorNotes === theirs.doctorNotes);
    await cancelLanSync('rediscovery-reconnect', { reason: 'mid-session-connection-loss-rediscovery' });
    // A third device wrote other notes over the first copy, offline, and was the first to reach
    // the new instance, which took them with nothing to check them against.
    hub.restart(NONCE('b'));
    const third = writtenBy('dev-c', founder, { doctorNotes: 'تحليل دم' });
    hub.put('visits', third);
    await syncWith(HUB, 'visits', 'v1', (here, there) => here?.doctorNotes === there?.doctorNotes);
    await until(() => getPendingConflicts(), (c) => c.length > 0);
    const [entry] = getPendingConflicts();
    expect(entry).toMatchObject({ collection: 'visits', documentId: 'v1', field: 'doctorNotes' });
    expect([entry.localValue, entry.remoteValue].sort()).toEqual([theirs.doctorNotes, third.doctorNotes].sort());
  });

  it("a save by a device of an earlier build, which carries the history along unchanged, is merged by the base as before", async () => {
    const hub = lan.at(HUB, new FakeHub({ bootNonce: NONCE('a') }));
    hub.put('patients', writtenBy('dev-b', patient(), { address: 'حمص' }));
    await syncWith(HUB, 'patients', PATIENT, (here) => here?.address === 'حمص');
    await cancelLanSync('rediscovery-reconnect', { reason: 'mid-session-connection-loss-rediscovery' });
    await editHere('patients', PATIENT, { phone: '0955000111' });
    editThere(hub, 'patients', PATIENT, { address: 'حلب' });
    const expected = { address: 'حلب', phone: '0955000111' };
    await syncWith(HUB, 'patients', PATIENT, (here, there) => Object.entries(expected).every(([k, v]) => here?.[k] === v && there?.[k] === v));
    for (const side of [await local('patients', PATIENT), hub.get('patients', PATIENT)]) expect(side).toMatchObject(expected);
    expect(getPendingConflicts()).toEqual([]);
  });

  it('a copy from before the pulled edit stays an earlier state, though this device holds no record of it', async () => {
    const hub = lan.at(HUB, new FakeHub({ bootNonce: NONCE('a') }));
    const founder = patient();
    hub.put('patients', founder);
    // Another device saved the address twice; this device pulled only the second.
    const first = writtenBy('dev-b', founder, { address: 'حمص' });
    const second = writtenBy('dev-c', first, { address: 'حماة' });
    hub.put('patients', second);
    await syncWith(HUB, 'patients', PATIENT, (here) => here?.address === 'حماة');
    await cancelLanSync('rediscovery-reconnect', { reason: 'mid-session-connection-loss-rediscovery' });
    await editHere('patients', PATIENT, { phone: '0955000111' });
    // The new instance got its copy from the device that had only the first address.
    hub.restart(NONCE('b'));
    hub.put('patients', first);
    const expected = { address: 'حماة', phone: '0955000111' };
    await syncWith(HUB, 'patients', PATIENT, (here, there) => Object.entries(expected).every(([k, v]) => here?.[k] === v && there?.[k] === v));
    for (const side of [await local('patients', PATIENT), hub.get('patients', PATIENT)]) expect(side).toMatchObject(expected);
    expect(getPendingConflicts()).toEqual([]);
  });
});
