// What sync publishes about itself: the pending count through write and push sequences, the ranked
// impediment, the refusal readers, the status latch, and the hub form of documents.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { ClinicDatabase } from '../../src/db/collections';
import { createClinicDatabase } from '../../src/db/database';
import { attachHlcMiddleware } from '../../src/db/hlcMiddleware';
import { schemaMismatch, schemaRole } from '../../src/db/writeBlock';
import { fromHubForm, toHubForm } from '../../src/lib/sync/replication/hubForm';
import { readDemotionDeep, readRefusal, readRefusalDeep, isResponseSignatureFailure } from '../../src/lib/sync/status/hubErrors';
import { noteReadRefusal } from '../../src/lib/sync/status/refusals';
import {
  accountPush,
  attachPendingCountHooks,
  getPendingCount,
  resetPendingCount,
  settlePendingWrite,
} from '../../src/lib/sync/status/pendingCount';
import { clearImpediment, erroredCollections, raiseImpediment, syncImpediment, syncStatus } from '../../src/lib/sync/status/syncStatus';
import { isStorageClosedError } from '../../src/lib/sync/status/storageClosed';
import { PASSWORD, memoryStorage, sampleDocs } from '../db/helpers';

let db: ClinicDatabase;
let seq = 0;

beforeEach(async () => {
  vi.spyOn(console, 'info').mockImplementation(() => {});
  db = await createClinicDatabase(PASSWORD, { name: `status${++seq}`, baseStorage: memoryStorage(), multiInstance: false });
  attachHlcMiddleware(db, 'dev-a');
  attachPendingCountHooks(db);
});

afterEach(async () => {
  resetPendingCount();
  syncImpediment.next(null);
  schemaMismatch.next(false);
  schemaRole.next('equal');
  erroredCollections.clear();
  await db.close();
  vi.restoreAllMocks();
});

const visit = (id: string) => ({ ...sampleDocs().visits, id });
const hlcOf = async (id: string) => (await db.visits.findOne(id).exec())?.get('hlc') as string;
const row = (id: string, hlc: string) => ({ newDocumentState: { id, hlc } });

describe('pending count', () => {
  type Step = (ctx: { sent: Map<string, string> }) => Promise<void> | void;
  const write = (id: string): Step => async () => {
    const existing = await db.visits.findOne(id).exec();
    if (existing) await existing.incrementalPatch({ diagnosis: `d${Math.random()}` });
    else await db.visits.insert(visit(id) as never);
  };
  /** The push of the current states of these documents is sent (their stamps remembered). */
  const send = (...ids: string[]): Step => async ({ sent }) => {
    for (const id of ids) sent.set(id, await hlcOf(id));
  };
  const accepted = (...ids: string[]): Step => ({ sent }) => accountPush('visits', 'id', ids.map((id) => row(id, sent.get(id)!)), []);
  const refused = (id: string, hubHlc: string): Step => ({ sent }) =>
    accountPush('visits', 'id', [row(id, sent.get(id)!)], [{ id, hlc: hubHlc }]);
  const settled = (id: string): Step => ({ sent }) => settlePendingWrite('visits', id, sent.get(id));

  it.each<[string, Step[], number]>([
    ['one write waits for its push', [write('a')], 1],
    ['25 saves of one document are one key', Array.from({ length: 25 }, () => write('a')), 1],
    ['an accepted push takes it away', [write('a'), send('a'), accepted('a')], 0],
    ['two documents, one accepted', [write('a'), write('b'), send('a', 'b'), accepted('a')], 1],
    ['a write while its push was on the way stays pending', [write('a'), send('a'), write('a'), accepted('a')], 1],
    ['... until the newer state is sent', [write('a'), send('a'), write('a'), accepted('a'), send('a'), accepted('a')], 0],
    ['a row the hub superseded with a newer copy is done', [write('a'), send('a'), refused('a', '99999999999999:0:hub')], 0],
    ['a row refused by an older hub copy stays until the merge is pushed', [write('a'), send('a'), refused('a', '1:0:hub')], 1],
    ['a refused row whose merge settled on the hub copy is done', [write('a'), send('a'), refused('a', '1:0:hub'), settled('a')], 0],
    ['an accepted push of an unknown key changes nothing', [write('a'), send('a'), accepted('a'), accepted('a')], 0],
    [
      'a push accepted for a key never counted takes nothing away from others',
      [write('a'), ({ sent }) => void sent.set('z', '5:0:x'), accepted('z')],
      1,
    ],
  ])('%s', async (_name, steps, expected) => {
    const ctx = { sent: new Map<string, string>() };
    for (const step of steps) await step(ctx);
    expect(getPendingCount()).toBe(expected);
    await Promise.resolve();
    expect(syncStatus.getValue().pendingCount).toBe(expected);
  });

  it('never counts writes to the audit log, nor storage-level writes', async () => {
    await db.auditLogs.insert({
      id: 'a1',
      userId: 'u',
      action: 'view',
      entityType: 'patient',
      entityId: 'p',
      timestamp: 1,
      clinicId: 'c',
    });
    await db.visits.storageInstance.bulkWrite([{ document: { ...visit('s'), _meta: { lwt: 1 }, _rev: '1-a', _attachments: {} } as never }], 'test');
    expect(getPendingCount()).toBe(0);
  });

  it('publishes a burst of writes once', async () => {
    const values: number[] = [];
    const sub = syncStatus.subscribe((s) => values.push(s.pendingCount));
    await Promise.all([db.visits.insert(visit('x') as never), db.visits.insert(visit('y') as never)]);
    await Promise.resolve();
    sub.unsubscribe();
    expect(values.filter((v) => v > 0)).toEqual([2]);
  });
});

describe('impediment', () => {
  it('keeps the more urgent one and forgets a less urgent one behind it', () => {
    raiseImpediment('needs-update');
    raiseImpediment('needs-unlock');
    expect(syncImpediment.getValue()).toBe('needs-update');
    clearImpediment('needs-update');
    expect(syncImpediment.getValue()).toBeNull();
    raiseImpediment('needs-unlock');
    raiseImpediment('needs-restart');
    clearImpediment('needs-unlock');
    expect(syncImpediment.getValue()).toBe('needs-restart');
  });
});

describe('reading command failures', () => {
  it.each([
    ['Hub push failed: 401 {"error":"unauthorized","hubInstanceId":"h1"}', { hubInstanceId: 'h1', hostKeyless: false }],
    ['Hub backfill pull failed: 401 {"error":"unauthorized","hostKeyless":true}', { hubInstanceId: null, hostKeyless: true }],
    ['Hub GET failed: 401 Unauthorized {"error":"unauthorized"}', { hubInstanceId: null, hostKeyless: false }],
    ['Hub pull failed: 4010 {"error":"unauthorized"}', null],
    ['Hub pull failed: 401 {"error":"rate limited"}', null],
    ['Hub pull failed: 500 Internal Server Error ', null],
  ])('%s', (text, expected) => {
    expect(readRefusal(new Error(text))).toEqual(expected);
  });

  it('reads through the replication facility wrapper', () => {
    const wrapped = { message: 'RxError (RC_PULL)', parameters: { errors: [{ message: 'Hub pull failed: 401 {"error":"unauthorized"}' }] } };
    expect(readRefusalDeep(wrapped)).toEqual({ hubInstanceId: null, hostKeyless: false });
    const demoted = {
      parameters: { errors: [{ message: 'Hub push failed: 409 Conflict {"deviceId":"d","error":"demoted","ip":"10.0.0.2","port":4242}' }] },
    };
    expect(readDemotionDeep(demoted)).toEqual({ deviceId: 'd', ip: '10.0.0.2', port: 4242 });
    expect(readDemotionDeep({ parameters: { errors: [{ message: 'Hub push failed: 409 Conflict {"error":"other"}' }] } })).toBeNull();
  });

  it('records a refused read of another part, and ignores other failures', () => {
    expect(noteReadRefusal(new Error('timeout'), { collectionName: 'visits', source: 'hub-count' })).toBe(false);
    expect(
      noteReadRefusal(new Error('Hub response rejected (morvid_response_signature_invalid): bad'), { collectionName: 'visits', source: 'digest-pass1' }),
    ).toBe(true);
    expect(syncStatus.getValue()).toMatchObject({ state: 'error', errorKey: 'sync.refused' });
    expect(erroredCollections.has('visits')).toBe(true);
    expect(isResponseSignatureFailure('x morvid_response_signature_invalid')).toBe(true);
  });

  it('recognises a closed storage connection', () => {
    expect(isStorageClosedError({ name: 'DatabaseClosedError', message: 'x' })).toBe(true);
    expect(isStorageClosedError(new Error('RxStorageInstanceDexie is closed morvid_clinic-patients'))).toBe(true);
    expect(isStorageClosedError(new Error('Hub pull failed: 500'))).toBe(false);
  });
});

describe('hub form', () => {
  it('gives devices an id and count-compared rows an updatedAt, and takes both back off with seq', () => {
    const device = { deviceId: 'd1', name: 'x', updatedAt: 5 };
    expect(toHubForm(device, db.devices as never)).toEqual({ deviceId: 'd1', name: 'x', updatedAt: 5, id: 'd1' });
    expect(fromHubForm({ id: 'd1', deviceId: 'd1', seq: 4, updatedAt: 5 }, db.devices as never)).toEqual({ deviceId: 'd1', updatedAt: 5 });
    expect(toHubForm({ id: 'e', timestamp: 7, createdAt: 3 }, db.sessionEvents as never).updatedAt).toBe(7);
    expect(toHubForm({ id: 'e', createdAt: 3 }, db.auditLogs as never).updatedAt).toBe(3);
    expect(toHubForm({ id: 'e', _meta: { lwt: 9 } }, db.auditLogs as never).updatedAt).toBe(9);
    expect(toHubForm({ id: 'e' }, db.auditLogs as never).updatedAt).toBe(0);
    expect(fromHubForm({ id: 'e', updatedAt: 7, seq: 1, timestamp: 7 }, db.auditLogs as never)).toEqual({ id: 'e', timestamp: 7 });
  });
});
