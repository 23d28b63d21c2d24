// Documents fetched outside the live pulls (history back-fill, hydration) while a replication is
// wired: the replication learns the hub's state of each, so later hub changes to them arrive through
// the ordinary pull, nothing of them is pushed back after a restart, and a merge with a local copy is
// pushed against the hub's version; an older page leaves what the replication itself recorded, and a
// refused record is logged. With no replication wired the write is as before.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createRevision, getAssumedMasterState, getComposedPrimaryKeyOfDocumentData, now, writeDocToDocState } from 'rxdb';
import type { RxCollection } from 'rxdb';
import type { ClinicDatabase } from '../../src/db/collections';
import { writeDocumentsAtStorage } from '../../src/db/storageWrite';
import { PULLED_WRITE_CONTEXT, writePulledDocuments } from '../../src/lib/sync/backfill/pulledWrites';
import { cancelLanSync, resyncWiredReplications, startLanSync } from '../../src/lib/sync/replication/engine';
import { wiredReplications } from '../../src/lib/sync/replication/engineState';
import { getPendingConflicts, resetConflictQueueForTests } from '../../src/lib/sync/conflicts/conflictQueue';
import { sampleDocs } from '../db/helpers';
import { FakeHub } from './fakeHub';
import { CLINIC, HUB, closeEngineTest, openEngineTest, until } from './engineHarness';

type Doc = Record<string, unknown>;
type BulkWrite = (rows: unknown[], context: string) => Promise<{ error: unknown[] }>;

let hub: FakeHub;
let db: ClinicDatabase;

const visit = (id: string, extra: Doc = {}): Doc => ({ ...sampleDocs().visits, id, updatedAt: 1000, hlc: '1000:0:hub', ...extra });

/**
 * Puts a document on the hub below every pull checkpoint (seq 0), as the history outside the working
 * set is: only a back-fill or hydration brings it. The hub's document, as those fetch it, is returned.
 */
function hubHistory(doc: Doc): Doc {
  hub.docs('visits').set(String(doc.id), { doc: { ...doc }, seq: 0 });
  return { ...doc, seq: 0 };
}

/** The visits collection as the storage write takes it. */
const visits = () => db.visits as unknown as RxCollection<Doc>;

const replication = () => wiredReplications().get('visits')?.internalReplicationState;

async function startSynced(): Promise<void> {
  await startLanSync(db, HUB, CLINIC);
  await until(() => replication()?.firstSyncDone.up.getValue() && replication()?.firstSyncDone.down.getValue(), (done) => done === true);
  expect(replication()?.firstSyncDone.up.getValue()).toBe(true);
}

/**
 * Removes the push side's checkpoint once it is idle, as when the app stops before the push side has
 * recorded it: the next start's push then looks at every stored document again.
 */
async function forgetPushCheckpoint(): Promise<void> {
  const state = replication()!;
  await until(() => state.events.active.up.getValue(), (active) => active === false);
  await state.streamQueue.up;
  await state.checkpointQueue;
  const meta = state.input.metaInstance;
  const id = getComposedPrimaryKeyOfDocumentData(meta.schema, { itemId: 'up', isCheckpoint: '1' });
  const [checkpoint] = await meta.findDocumentsById([id], false);
  if (!checkpoint) return;
  const removed = { ...checkpoint, _deleted: true, _meta: { lwt: now() }, _rev: createRevision(db.token, checkpoint) };
  const response = await meta.bulkWrite([{ previous: checkpoint, document: removed }], 'test-forget-checkpoint');
  expect(response.error).toEqual([]);
}

/** The pushed rows for the document, in the order sent. */
const pushedRows = (id: string) =>
  hub.calls
    .filter((c) => c.cmd === 'lan_sync_push' && c.args.collection === 'visits')
    .flatMap((c) => c.args.rows as { newDocumentState: Doc; assumedMasterState?: Doc | null }[])
    .filter((row) => row.newDocumentState.id === id);

beforeEach(async () => {
  hub = new FakeHub();
  db = await openEngineTest(hub);
  resetConflictQueueForTests();
});

afterEach(() => closeEngineTest(db));

describe('documents fetched outside the live pulls, with a replication wired', () => {
  it('a later hub change to a back-filled document arrives through the ordinary pull', async () => {
    await startSynced();
    const ids = ['h-1', 'h-2', 'h-3'];
    const outcome = await writePulledDocuments('visits', db.visits as RxCollection, ids.map((id) => hubHistory(visit(id))));
    expect(outcome).toMatchObject({ added: 3, errors: [] });

    hub.put('visits', visit('h-2', { diagnosis: 'changed on the hub', updatedAt: 2000, hlc: '2000:0:dev-b' }));
    resyncWiredReplications();
    const arrived = await until(() => db.visits.findOne('h-2').exec(), (d) => d?.get('diagnosis') === 'changed on the hub');
    expect(arrived?.get('hlc')).toBe('2000:0:dev-b');
    expect(pushedRows('h-2')).toEqual([]);
  });

  it('after a restart of the replication nothing back-filled is pushed to the hub', async () => {
    await startSynced();
    const docs = Array.from({ length: 5 }, (_, i) => hubHistory(visit(`h-${i}`, { hlc: `1000:${i}:hub` })));
    expect((await writePulledDocuments('visits', db.visits as RxCollection, docs)).added).toBe(5);
    // A control: a stored document that is on no hub and that the push side has skipped so far.
    await writeDocumentsAtStorage(visits(), [visit('v-unsent')], {
      context: await replication()!.downstreamBulkWriteFlag,
      storedVersion: 'replace',
    });
    await forgetPushCheckpoint();
    await cancelLanSync('leave-clinic', { reason: 'test-restart' });
    const pushesBefore = hub.calls.length;

    await startSynced();
    // The restart's push looked at every stored document: the control went out, nothing back-filled.
    await until(() => hub.get('visits', 'v-unsent'), (d) => d !== undefined);
    const pushed = hub.calls
      .slice(pushesBefore)
      .filter((c) => c.cmd === 'lan_sync_push')
      .flatMap((c) => (c.args.rows as { newDocumentState: Doc }[]).map((r) => String(r.newDocumentState.id)));
    expect(pushed).toEqual(['v-unsent']);
  });

  it('a back-fill page with a newer hub copy while a local edit waits for its push: both edits stay, merged against the base', async () => {
    await startSynced();
    // The first version came by an earlier page: it is this device's base of the document.
    await writePulledDocuments('visits', db.visits as RxCollection, [hubHistory(visit('h-m'))]);
    const release = hub.hold('lan_sync_push');
    const doc = await db.visits.findOne('h-m').exec();
    await doc!.incrementalPatch({ diagnosis: 'edited here', paymentAmount: 3000, updatedAt: Date.now() });
    await until(() => pushedRows('h-m').length, (n) => n > 0);
    // The hub meanwhile holds another device's later copy, which the next page brings.
    const newer = Date.now() + 30_000;
    const second = hubHistory(visit('h-m', { treatment: 'changed on the hub', updatedAt: newer, hlc: `${newer}:0:dev-b` }));
    const outcome = await writePulledDocuments('visits', db.visits as RxCollection, [second]);
    expect(outcome).toMatchObject({ added: 0, errors: [], merged: ['h-m'] });
    const merged = (await db.visits.findOne('h-m').exec())!.toJSON() as Doc;
    expect(merged).toMatchObject({ diagnosis: 'edited here', paymentAmount: 3000, treatment: 'changed on the hub' });
    // The stored merge holds the hub's copy: that copy is the base now, so an edit made after it
    // (of the treatment, say) is an edit of the hub's copy, not one concurrent with it.
    expect((await getAssumedMasterState(replication()!, ['h-m']))['h-m']?.docData).toMatchObject({ updatedAt: newer, treatment: 'changed on the hub' });

    release();
    const onHub = await until(() => hub.get('visits', 'h-m'), (d) => d?.diagnosis === 'edited here', 30_000);
    expect(onHub).toMatchObject({ diagnosis: 'edited here', paymentAmount: 3000, treatment: 'changed on the hub' });
    const rows = pushedRows('h-m');
    expect(rows[0]!.assumedMasterState).toMatchObject({ updatedAt: 1000 });
    expect(rows.at(-1)!.assumedMasterState).toMatchObject({ updatedAt: newer, treatment: 'changed on the hub' });
    expect(getPendingConflicts()).toEqual([]);
  });

  it('a local copy that no hub state was ever recorded for merges without a base, and the merge is pushed', async () => {
    await startSynced();
    // As back-fills before bases were kept left theirs: written as the replication's own, no record.
    const flag = await replication()!.downstreamBulkWriteFlag;
    hubHistory(visit('h-n'));
    await writeDocumentsAtStorage(visits(), [visit('h-n', { diagnosis: 'edited here', updatedAt: 1500, hlc: '1500:0:dev-a' })], {
      context: flag,
      storedVersion: 'replace',
    });
    const second = hubHistory(visit('h-n', { doctorNotes: 'added on the hub', updatedAt: 1200, hlc: '1200:0:dev-b' }));
    await writePulledDocuments('visits', db.visits as RxCollection, [second]);
    const onHub = await until(() => hub.get('visits', 'h-n'), (d) => d?.diagnosis === 'edited here');
    expect(onHub).toMatchObject({ diagnosis: 'edited here', doctorNotes: 'added on the hub' });
    expect(pushedRows('h-n')[0]!.assumedMasterState).toMatchObject({ updatedAt: 1200, hlc: '1200:0:dev-b' });
  });

  it('records the hub state in the form the replication compares: equal to the stored document', async () => {
    await startSynced();
    const state = replication()!;
    expect(state.input.keepMeta).toBeFalsy();
    await writePulledDocuments('visits', db.visits as RxCollection, [hubHistory(visit('h-f'))]);
    const assumed = (await getAssumedMasterState(state, ['h-f']))['h-f'];
    const [stored] = await state.input.forkInstance.findDocumentsById(['h-f'], true);
    expect(assumed).toBeDefined();
    const equal = state.input.conflictHandler.isEqual(assumed!.docData, writeDocToDocState(stored!, state.hasAttachments, false) as never, 'test');
    expect(equal).toBe(true);
  });

  it('an older page leaves the record of a document the replication already pulled', async () => {
    hub.put('visits', visit('s-1', { diagnosis: 'newer', updatedAt: 2000, hlc: '2000:0:dev-b' }));
    await startSynced();
    await until(() => db.visits.findOne('s-1').exec(), (d) => d !== null);
    await writePulledDocuments('visits', db.visits as RxCollection, [visit('s-1', { seq: 0 })]);
    const state = replication()!;
    expect((await getAssumedMasterState(state, ['s-1']))['s-1']?.docData).toMatchObject({ hlc: '2000:0:dev-b', diagnosis: 'newer' });
    expect((await db.visits.findOne('s-1').exec())?.get('diagnosis')).toBe('newer');
    expect(pushedRows('s-1')).toEqual([]);
  });

  it('a refused write of the records is logged, and the documents stay written', async () => {
    await startSynced();
    const meta = replication()!.input.metaInstance as unknown as { bulkWrite: BulkWrite };
    const inner = meta.bulkWrite.bind(meta);
    meta.bulkWrite = async (rows, context) => {
      if (context !== 'morvid-hub-fetch-meta') return inner(rows, context);
      return { error: (rows as { document: { itemId: string } }[]).map((r) => ({ isError: true, status: 409, documentId: r.document.itemId })) };
    };
    const logged: unknown[] = [];
    vi.mocked(console.info).mockImplementation((_prefix, fields) => void logged.push(fields));
    const outcome = await writePulledDocuments('visits', db.visits as RxCollection, [hubHistory(visit('h-r'))]);
    expect(outcome).toMatchObject({ added: 1, errors: [] });
    expect(await db.visits.findOne('h-r').exec()).not.toBeNull();
    expect(logged).toContainEqual(expect.objectContaining({ action: 'meta-write-refused', collection: 'visits', ids: ['h-r'] }));
  });
});

describe('documents fetched with no replication wired', () => {
  it('are written as before: under the fetch context, with no bookkeeping of a replication', async () => {
    const storage = (db.visits as RxCollection).storageInstance.originalStorageInstance as unknown as { bulkWrite: BulkWrite };
    const inner = storage.bulkWrite.bind(storage);
    const contexts: string[] = [];
    storage.bulkWrite = (rows, context) => {
      contexts.push(context);
      return inner(rows, context);
    };
    const outcome = await writePulledDocuments('visits', db.visits as RxCollection, [visit('h-1', { seq: 4 }), visit('h-2', { seq: 5 })]);
    expect(outcome).toMatchObject({ added: 2, errors: [] });
    expect(contexts).toEqual([PULLED_WRITE_CONTEXT]);
    expect((await db.visits.findOne('h-1').exec())?.get('hlc')).toBe('1000:0:hub');
    expect(wiredReplications().size).toBe(0);
  });
});
