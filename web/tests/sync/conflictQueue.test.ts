// The conflict review queue on a real clinic database: durable rows with encrypted values, reload
// at unlock, the decision log with its audit rows, and writing a person's choice back.
import { spawnSync } from 'node:child_process';
import { fileURLToPath } from 'node:url';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { ClinicDatabase } from '../../src/db/collections';
import { createClinicDatabase } from '../../src/db/database';
import { attachAuditMiddleware, ensureAuditClientId } from '../../src/db/audit';
import { attachHlcMiddleware } from '../../src/db/hlcMiddleware';
import { softDeleteDocument } from '../../src/db/access';
import type { AuditLogDoc } from '../../src/db/types';
import {
  getConflictResolutions,
  getPendingConflicts,
  getResolvedConflictCount,
  makeConflictResolution,
  markConflictResolved,
  queueFieldConflict,
  recordConflictResolution,
  rehydrateConflictQueue,
  resetConflictQueueForTests,
  setConflictDatabase,
  subscribeConflictQueue,
} from '../../src/lib/sync/conflicts/conflictQueue';
import { createConflictHandler } from '../../src/lib/sync/conflicts/conflictMerge';
import { DATABASE_NOT_READY, resolveConflictWithChoice } from '../../src/lib/sync/conflicts/resolveChoice';
import { resetSupersession, resetSupersessionStateForTests, unattributedSupersessions } from '../../src/lib/sync/conflicts/supersession';
import { PASSWORD, freshIndexedDb, readRawRows, sampleDocs } from '../db/helpers';

const DECRYPTOR = fileURLToPath(new URL('../db/decrypt_field.py', import.meta.url));

function decryptIndependently(stored: string): string {
  const run = spawnSync('/usr/bin/python3', [DECRYPTOR], { input: `${PASSWORD}\n${stored}\n`, encoding: 'utf8' });
  if (run.status !== 0) throw new Error(`decryptor failed: ${run.stderr}`);
  return run.stdout;
}

let fresh: ReturnType<typeof freshIndexedDb>;
let db: ClinicDatabase;
let seq = 0;
let name = '';

async function open(): Promise<ClinicDatabase> {
  const opened = await createClinicDatabase(PASSWORD, { name, baseStorage: fresh.storage, multiInstance: false });
  await ensureAuditClientId(opened);
  attachAuditMiddleware(opened);
  attachHlcMiddleware(opened, 'dev-a');
  return opened;
}

/** Waits for the durable writes that run on their own. */
async function until<T>(read: () => Promise<T>, ok: (value: T) => boolean): Promise<T> {
  const deadline = Date.now() + 10_000;
  for (;;) {
    const value = await read();
    if (ok(value) || Date.now() > deadline) return value;
    await new Promise((r) => setTimeout(r, 20));
  }
}

async function auditRows(field?: string): Promise<AuditLogDoc[]> {
  const docs = await db.auditLogs.find().exec();
  return docs.map((d) => d.toJSON() as AuditLogDoc).filter((r) => field === undefined || r.field === field);
}

const storedRows = () => db.pendingConflicts.find().exec();

beforeEach(async () => {
  fresh = freshIndexedDb();
  name = `conflicts${++seq}`;
  resetConflictQueueForTests();
  resetSupersessionStateForTests();
  vi.spyOn(console, 'info').mockImplementation(() => {});
  db = await open();
  setConflictDatabase(db);
});

afterEach(async () => {
  await db.close();
  vi.restoreAllMocks();
});

describe('durable queue', () => {
  it('stores the two values encrypted and leaves out a side without a value', async () => {
    const entry = queueFieldConflict('visits', 'v1', 'diagnosis', 'التهاب رئوي', undefined, 30, 20, 'dev-a', 'u1');
    await until(storedRows, (rows) => rows.length === 1);
    const raw = await readRawRows(fresh.factory, `rxdb-dexie-${name}--0--pendingConflicts`);
    expect(raw).toHaveLength(1);
    expect(raw[0].id).toBe(entry.id);
    expect(String(raw[0].localValue)).not.toContain('التهاب');
    expect(decryptIndependently(String(raw[0].localValue))).toBe(JSON.stringify(JSON.stringify('التهاب رئوي')));
    expect('remoteValue' in raw[0]).toBe(false);
    expect(raw[0]).toMatchObject({ collectionName: 'visits', documentId: 'v1', field: 'diagnosis' });
  });

  it('survives a reload: unresolved rows come back once, resolved ones do not', async () => {
    const kept = queueFieldConflict('patients', 'p1', 'phone', '0911', { n: 1 }, 5, 6, 'dev-a', 'u1');
    const done = queueFieldConflict('visits', 'v1', 'diagnosis', 'a', 'b', 5, 6, 'dev-a', 'u1');
    await until(storedRows, (rows) => rows.length === 2);
    markConflictResolved(done.id);
    await until(
      () => db.pendingConflicts.find({ selector: { resolved: true } }).exec(),
      (rows) => rows.length === 1,
    );
    await db.pendingConflicts.insert({
      id: 'legacy-text',
      collectionName: 'visits',
      documentId: 'v9',
      field: 'treatment',
      localValue: 'not json',
      remoteValue: '"quoted"',
      localUpdatedAt: 1,
      remoteUpdatedAt: 2,
      createdAt: 3,
      resolved: false,
      deviceId: 'dev-b',
      userId: '',
    });

    await db.close();
    resetConflictQueueForTests();
    db = await open();
    setConflictDatabase(db);
    let notified = 0;
    subscribeConflictQueue(() => notified++);
    await rehydrateConflictQueue(db);
    await rehydrateConflictQueue(db);
    const pending = getPendingConflicts();
    expect(pending.map((e) => e.id).sort()).toEqual([kept.id, 'legacy-text'].sort());
    expect(pending.find((e) => e.id === kept.id)).toMatchObject({ collection: 'patients', localValue: '0911', remoteValue: { n: 1 } });
    expect(pending.find((e) => e.id === 'legacy-text')).toMatchObject({ localValue: 'not json', remoteValue: 'quoted' });
    expect(notified).toBe(2);
    expect(console.info).toHaveBeenCalledWith('[Morvid] Conflict queue rehydrated from durable store', { count: 2 });
  });

  it('keeps entries in memory only before the database is set', async () => {
    setConflictDatabase(null);
    queueFieldConflict('visits', 'v1', 'diagnosis', 'a', 'b', 1, 2, 'd', 'u');
    expect(getPendingConflicts()).toHaveLength(1);
    await new Promise((r) => setTimeout(r, 50));
    expect(await storedRows()).toHaveLength(0);
  });
});

describe('decision log', () => {
  it('writes an audit row per decision, except for bookkeeping fields and count-compared collections', async () => {
    for (const [collection, field] of [
      ['visits', 'diagnosis'],
      ['auditLogs', 'field'],
      ['devices', 'lastSeen'],
      ['patients', 'hlc'],
      ['doctorSchedules', 'dayOfWeek'],
    ]) {
      await recordConflictResolution(makeConflictResolution(collection, 'doc-1', field, 'l', ['r'], 'last-write-wins', 'dev-a', 'u1'), db);
    }
    expect(getConflictResolutions()).toHaveLength(5);
    const rows = await auditRows();
    expect(rows.map((r) => [r.field, r.entityType]).sort()).toEqual([
      ['conflict-resolved:dayOfWeek', 'patient'],
      ['conflict-resolved:diagnosis', 'visit'],
    ]);
    expect(rows.find((r) => r.field === 'conflict-resolved:diagnosis')).toMatchObject({
      action: 'update',
      entityId: 'doc-1',
      userId: 'u1',
      oldValue: '"l"',
      newValue: '["r"]',
      clinicId: '',
      patientId: null,
    });
  });

  it('records a superseded newer local write with the restore that was running', async () => {
    resetSupersession('merge', 1_700_000_000_000);
    const handler = createConflictHandler('patients', 'dev-a', 'u1');
    const hub = { id: 'p1', fullName: 'x', hlc: '1000:0:hub', updatedAt: 10 };
    await handler.resolve(
      { newDocumentState: { ...hub, hlc: '9000:0:dev-a' }, realMasterState: hub, assumedMasterState: { ...hub } } as never,
      't',
    );
    const [row] = await auditRows('superseded-newer-local');
    expect(JSON.parse(row.oldValue as string)).toEqual({ collection: 'patients', hlc: '9000:0:dev-a', deviceId: 'dev-a' });
    const newValue = JSON.parse(row.newValue as string);
    expect(newValue).toMatchObject({ hlc: '1000:0:hub', restoreMode: 'merge', backupCreatedAt: 1_700_000_000_000 });
    expect(newValue.operationId).toMatch(/^[0-9a-f-]{36}$/);
    await Promise.resolve();
    expect(unattributedSupersessions.getValue().count).toBe(0);
  });
});

describe('resolveConflictWithChoice', () => {
  async function visitWithConflict(current: string, local = 'device diagnosis', remote = 'hub diagnosis') {
    const visit = { ...sampleDocs().visits, id: 'v1', diagnosis: current };
    await db.visits.insert(visit as never);
    queueFieldConflict('visits', 'v1', 'diagnosis', local, remote, 2, 1, 'dev-a', 'u1');
    const entry = getPendingConflicts()[0];
    return { entry, context: () => ({ db, pending: getPendingConflicts() }) };
  }

  const diagnosis = async () => (await db.visits.findOne('v1').exec())?.get('diagnosis');

  it('Keep Device writes the local value through the ordinary write path and records the choice', async () => {
    const { entry, context } = await visitWithConflict('hub diagnosis');
    const before = (await db.visits.findOne('v1').exec())?.get('hlc');
    expect(await resolveConflictWithChoice(context(), entry.id, 'local')).toEqual({ outcome: 'written' });
    expect(await diagnosis()).toBe('device diagnosis');
    expect((await db.visits.findOne('v1').exec())?.get('hlc')).not.toBe(before);
    const rows = await until(() => auditRows(), (r) => r.length >= 3);
    expect(rows.filter((r) => r.field === 'conflict-resolved:diagnosis')).toHaveLength(1);
    expect(rows.filter((r) => r.entityType === 'visit' && r.field === null).map((r) => r.action).sort()).toEqual(['create', 'update']);
    expect(getPendingConflicts()).toHaveLength(0);
    expect(getResolvedConflictCount()).toBe(1);
    expect(getConflictResolutions().at(-1)).toMatchObject({ resolution: 'prompt-user', conflictId: entry.id, resolvedBy: 'u1' });
  });

  it('Keep Hub on a merge that already kept the hub value is a recorded no-op', async () => {
    const { entry, context } = await visitWithConflict('hub diagnosis');
    expect(await resolveConflictWithChoice(context(), entry.id, 'remote')).toEqual({ outcome: 'no-op-equal' });
    expect(await auditRows('conflict-resolved:diagnosis')).toHaveLength(1);
    expect(getPendingConflicts()).toHaveLength(0);
  });

  it('reports drift with the current value, and writes over it only when forced', async () => {
    const { entry, context } = await visitWithConflict('third value');
    expect(await resolveConflictWithChoice(context(), entry.id, 'local')).toEqual({ outcome: 'drift', currentValue: 'third value' });
    expect(getPendingConflicts()).toHaveLength(1);
    expect(getConflictResolutions()).toHaveLength(0);
    expect(await resolveConflictWithChoice(context(), entry.id, 'local', { force: true })).toEqual({ outcome: 'written' });
    expect(await diagnosis()).toBe('device diagnosis');
    expect(console.info).toHaveBeenCalledWith('[Morvid]', expect.objectContaining({ action: 'writeback-applied', drifted: true }));
  });

  it('records and closes a conflict whose record was deleted meanwhile', async () => {
    const { entry, context } = await visitWithConflict('hub diagnosis');
    const doc = await db.visits.findOne('v1').exec();
    await softDeleteDocument(doc!);
    expect(await resolveConflictWithChoice(context(), entry.id, 'local')).toEqual({ outcome: 'no-op-missing' });
    expect(getPendingConflicts()).toHaveLength(0);
    expect(getConflictResolutions()).toHaveLength(1);
  });

  it('answers no-op-missing for an unknown entry and throws without a database or collection', async () => {
    const { entry } = await visitWithConflict('x');
    expect(await resolveConflictWithChoice({ db, pending: [] }, entry.id, 'local')).toEqual({ outcome: 'no-op-missing' });
    await expect(resolveConflictWithChoice({ db: null, pending: getPendingConflicts() }, entry.id, 'local')).rejects.toThrow(
      DATABASE_NOT_READY,
    );
    const stray = queueFieldConflict('nope', 'x', 'f', 1, 2, 0, 0, 'd', 'u');
    await expect(resolveConflictWithChoice({ db, pending: getPendingConflicts() }, stray.id, 'local')).rejects.toThrow(
      '[Morvid] useConflicts: unknown collection "nope"',
    );
  });
});
