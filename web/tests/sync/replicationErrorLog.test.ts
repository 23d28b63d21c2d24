// A replication error is logged by its codes, the collection and the document ids it names, never
// with a document's contents: a pull the hub refuses (409) with patients in its answer, and a
// refused write whose error carries the decrypted patient, leave the patient's name out of the log.
import { newRxError } from 'rxdb';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import type { ClinicDatabase } from '../../src/db';
import { startLanSync } from '../../src/lib/sync/replication/engine';
import { wiredReplications } from '../../src/lib/sync/replication/engineState';
import { syncStatus } from '../../src/lib/sync/status/syncStatus';
import { sampleDocs } from '../db/helpers';
import { FakeHub } from './fakeHub';
import { CLINIC, HUB, closeEngineTest, openEngineTest, until } from './engineHarness';

const NAME = 'سعاد الحلبي';
const FATHER = 'خالد';
const PHONE = '0933777111';
const patient = { ...sampleDocs().patients, id: 'p-7', fullName: NAME, fatherName: FATHER, phone: PHONE, address: 'حمص', notes: 'حساسية من البنسلين' };

let hub: FakeHub;
let db: ClinicDatabase;

beforeEach(async () => {
  hub = new FakeHub({ bootNonce: 'n'.repeat(32) });
  hub.put('patients', patient);
  db = await openEngineTest(hub);
});
afterEach(async () => closeEngineTest(db));

/** Every console line so far, as text. */
function logged(): string {
  return JSON.stringify((console.info as unknown as { mock: { calls: unknown[][] } }).mock.calls);
}

function replicationErrorLines(): Record<string, unknown>[] {
  const calls = (console.info as unknown as { mock: { calls: unknown[][] } }).mock.calls;
  return calls.map((c) => c[1] as Record<string, unknown>).filter((f) => f?.action === 'replication-error');
}

describe('the replication error log', () => {
  it('a pull refused with 409 whose answer holds patients: code, collection, no contents', async () => {
    hub.fail('lan_sync_pull', `Hub pull failed: 409 Conflict {"documents":[${JSON.stringify(patient)}]}`, 50);
    await startLanSync(db, HUB, CLINIC);
    const lines = await until(replicationErrorLines, (l) => l.length > 0);
    expect(lines[0]).toMatchObject({ collection: expect.any(String), code: 'RC_PULL', cause: 'Hub pull failed: 409 Conflict' });
    for (const text of [NAME, FATHER, PHONE, 'حساسية']) expect(logged()).not.toContain(text);
    expect(JSON.stringify(syncStatus.getValue())).not.toContain(NAME);
  });

  it('a refused write carrying the decrypted patient: its id, not the patient', async () => {
    await startLanSync(db, HUB, CLINIC);
    const replication = await until(() => wiredReplications().get('patients'), (r) => r !== undefined);
    const refused = newRxError('CONFLICT', { writeError: { status: 409, documentId: 'p-7', writeRow: { document: patient } } } as never);
    (replication as unknown as { subjects: { error: { next(e: unknown): void } } }).subjects.error.next(
      newRxError('RC_PULL', { errors: [refused], direction: 'pull' } as never),
    );
    const lines = await until(replicationErrorLines, (l) => l.length > 0);
    expect(lines.at(-1)).toMatchObject({ collection: 'patients', code: 'RC_PULL', cause: 'CONFLICT', ids: ['p-7'] });
    for (const text of [NAME, FATHER, PHONE, 'حساسية']) expect(logged()).not.toContain(text);
  });
});
