// The clock, audit and write-block hooks on an open clinic database, attached in start-up order.
import { createHash } from 'node:crypto';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { ClinicDatabase } from '../../src/db/collections';
import { REPLICATED_COLLECTIONS } from '../../src/db/collections';
import { createClinicDatabase } from '../../src/db/database';
import { softDeleteDocument, undeleteDocument, upsertIncludingDeleted } from '../../src/db/access';
import {
  attachAuditMiddleware,
  auditId,
  clearAuditContext,
  ensureAuditClientId,
  getAuditClientId,
  setAuditContext,
  setAuditSuppressed,
  writeAuditEntry,
} from '../../src/db/audit';
import { attachHlcMiddleware } from '../../src/db/hlcMiddleware';
import { hlcState, parseHlc } from '../../src/db/hlc';
import {
  assertWritesAllowed,
  attachWriteBlock,
  compareSchemaVersions,
  isWriteBlockedError,
  schemaMismatch,
  schemaRole,
  writeErrorToastKey,
} from '../../src/db/writeBlock';
import type { AuditLogDoc } from '../../src/db/types';
import { PASSWORD, memoryStorage, sampleDocs, samplePatient } from './helpers';

const DEVICE = 'dev-a';
let db: ClinicDatabase;
let storage = memoryStorage();
let seq = 0;

async function openAttached(name: string): Promise<ClinicDatabase> {
  const opened = await createClinicDatabase(PASSWORD, { name, baseStorage: storage, multiInstance: false });
  await ensureAuditClientId(opened);
  attachAuditMiddleware(opened);
  attachHlcMiddleware(opened, DEVICE);
  attachWriteBlock(opened);
  return opened;
}

function sha16(text: string): string {
  return createHash('sha256').update(text, 'utf8').digest('hex').slice(0, 16);
}

async function auditRows(): Promise<AuditLogDoc[]> {
  return (await db.auditLogs.find({ sort: [{ timestamp: 'asc' }] }).exec()).map((d) => d.toMutableJSON() as AuditLogDoc);
}

beforeEach(async () => {
  storage = memoryStorage();
  db = await openAttached(`mw${++seq}`);
});

afterEach(async () => {
  clearAuditContext();
  setAuditSuppressed(false);
  schemaMismatch.next(false);
  schemaRole.next('equal');
  await db.close();
  vi.restoreAllMocks();
});

describe('audit rows', () => {
  it('an insert while signed out writes a "create" row by "unknown" whose id is the SHA-256 prefix', async () => {
    await db.patients.insert(samplePatient('p1'));
    const [row] = await auditRows();
    expect(row).toMatchObject({
      userId: 'unknown',
      clinicId: 'unknown',
      action: 'create',
      entityType: 'patient',
      entityId: 'p1',
      patientId: null,
      field: null,
      oldValue: null,
      newValue: null,
    });
    const clientId = getAuditClientId();
    expect(clientId).toMatch(/^[0-9a-f-]{36}$/);
    expect(row.id).toBe(sha16(`unknown|unknown|create|patients|p1|${row.timestamp}|${clientId}`));
    expect(row.id).toBe(await auditId('unknown', 'unknown', 'create', 'patients', 'p1', row.timestamp));
  });

  it('names the signed-in staff member, the visit\'s patient, and the collection (not the entity type) in the id', async () => {
    setAuditContext({ userId: 'st1', clinicId: 'mv-ABCD-EFGH-JKMN' });
    await db.doctorSchedules.insert(sampleDocs().doctorSchedules as never);
    await db.visits.insert(sampleDocs().visits as never);
    const rows = await auditRows();
    const schedule = rows.find((r) => r.entityId === 's1')!;
    const visit = rows.find((r) => r.entityId === 'v1')!;
    expect(schedule).toMatchObject({ entityType: 'doctor', userId: 'st1', clinicId: 'mv-ABCD-EFGH-JKMN', patientId: null });
    expect(schedule.id).toBe(
      sha16(`mv-ABCD-EFGH-JKMN|st1|create|doctorSchedules|s1|${schedule.timestamp}|${getAuditClientId()}`),
    );
    expect(visit).toMatchObject({ entityType: 'visit', patientId: 'p1' });
  });

  it('a save, a soft delete and an undelete write "update" rows; a removal writes "delete"', async () => {
    const doc = await db.doctors.insert(sampleDocs().doctors as never);
    await doc.incrementalPatch({ specialization: 'أطفال', updatedAt: Date.now() });
    const deleted = await softDeleteDocument(await db.doctors.findOne('d1').exec().then((d) => d!));
    await new Promise((r) => setTimeout(r, 2));
    await undeleteDocument(deleted);
    await (await db.doctors.findOne('d1').exec())!.remove();
    // Incremental saves run their post-save hooks after the save resolves: the row follows shortly.
    await vi.waitFor(async () =>
      expect((await auditRows()).map((r) => r.action).sort()).toEqual(['create', 'delete', 'update', 'update', 'update']),
    );
  });

  it('bulk import with suppression stamps hlc but writes no rows, also after a failure', async () => {
    setAuditSuppressed(true);
    try {
      await db.patients.bulkInsert([samplePatient('i1'), samplePatient('i2')]);
      throw new Error('import step failed');
    } catch {
      // the import's own failure path
    } finally {
      setAuditSuppressed(false);
    }
    expect(await auditRows()).toEqual([]);
    const imported = await db.patients.findOne('i1').exec();
    expect(parseHlc(imported?.hlc)?.node).toBe(DEVICE);
    await db.patients.insert(samplePatient('after'));
    expect((await auditRows()).map((r) => r.entityId)).toEqual(['after']);
  });

  it('a second save of one document in the same millisecond keeps the save and logs the audit failure', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    await db.doctors.insert(sampleDocs().doctors as never);
    vi.spyOn(Date, 'now').mockReturnValue(Date.now());
    const latest = () => db.doctors.findOne('d1').exec().then((d) => d!);
    await (await latest()).patch({ specialization: 'a' });
    await (await latest()).patch({ specialization: 'b' });
    vi.mocked(Date.now).mockRestore();
    expect((await latest()).specialization).toBe('b');
    // the create may share the frozen millisecond, so the two rows tie on timestamp
    expect((await auditRows()).map((r) => r.action).sort()).toEqual(['create', 'update']);
    expect(warn).toHaveBeenCalledWith(
      '[Morvid]',
      expect.objectContaining({ context: 'audit-middleware', action: 'postSave-failed', collection: 'doctors' }),
    );
  });

  it('writes the rows of one bulk write as one bulk insert, one row per document', async () => {
    const bulk = vi.spyOn(db.auditLogs, 'bulkInsert');
    const insert = vi.spyOn(db.auditLogs, 'insert');
    await db.patients.bulkInsert(Array.from({ length: 40 }, (_, i) => samplePatient(`b${i}`)));
    expect(bulk).toHaveBeenCalledTimes(1);
    expect(bulk.mock.calls[0][0]).toHaveLength(40);
    expect(insert).not.toHaveBeenCalled();
    const rows = await auditRows();
    expect(rows).toHaveLength(40);
    expect(new Set(rows.map((r) => r.entityId)).size).toBe(40);
    expect(rows.every((r) => r.action === 'create' && r.entityType === 'patient')).toBe(true);
    await db.patients.bulkRemove(['b1', 'b2']);
    expect(bulk).toHaveBeenCalledTimes(2);
    expect((await auditRows()).filter((r) => r.action === 'delete').map((r) => r.entityId).sort()).toEqual(['b1', 'b2']);
  });

  it('a row of a bulk that cannot be written is logged; the others are written', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    vi.spyOn(Date, 'now').mockReturnValue(1_760_000_000_000);
    await db.patients.insert(samplePatient('dup'));
    await db.patients.bulkRemove(['dup']);
    await db.patients.bulkUpsert([samplePatient('dup'), samplePatient('other')]);
    vi.mocked(Date.now).mockRestore();
    // The re-insert of "dup" in the same millisecond has the id of its first audit row.
    expect((await auditRows()).map((r) => `${r.action}:${r.entityId}`).sort()).toEqual(['create:dup', 'create:other', 'delete:dup']);
    expect(warn).toHaveBeenCalledWith('[Morvid]', expect.objectContaining({ context: 'audit-middleware', action: 'postInsert-failed', collection: 'patients' }));
  });

  it('writeAuditEntry inserts one row with a UUID id and never throws', async () => {
    await writeAuditEntry(db, 'st1', 'c1', 'update', 'patient', 'p9', 'p9', 'phone', '"1"', '"2"');
    const [row] = await auditRows();
    expect(row).toMatchObject({ userId: 'st1', clinicId: 'c1', action: 'update', entityType: 'patient', entityId: 'p9' });
    expect(row).toMatchObject({ patientId: 'p9', field: 'phone', oldValue: '"1"', newValue: '"2"' });
    expect(row.id).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    await db.close();
    await expect(writeAuditEntry(db, 'st1', 'c1', 'delete', 'visit', 'v1')).resolves.toBeUndefined();
    expect(error).toHaveBeenCalledWith(
      '[Morvid] Failed to write audit log',
      expect.objectContaining({ action: 'delete', entityType: 'visit', entityId: 'v1' }),
    );
    db = await openAttached(`mw${++seq}`);
  });

  it('keeps the audit client id of a database across opens', async () => {
    const first = getAuditClientId();
    await db.close();
    db = await openAttached(`mw${seq}`);
    expect(getAuditClientId()).toBe(first);
  });
});

describe('clock stamps', () => {
  it('stamps clocked collections, devices included, and leaves unclocked ones alone', async () => {
    const docs = sampleDocs();
    await db.devices.insert(docs.devices as never);
    await db.importProfiles.insert(docs.importProfiles as never);
    await db.auditLogs.insert({ ...docs.auditLogs, hlc: 'keep' } as never);
    const device = await db.devices.findOne('dev-a').exec();
    expect(parseHlc(device?.get('hlc'))?.node).toBe(DEVICE);
    await device!.incrementalPatch({ lastSeen: Date.now() });
    expect((await db.devices.findOne('dev-a').exec())?.get('hlc')).not.toBe(device?.get('hlc'));
    const profile = await db.importProfiles.findOne('ip1').exec();
    expect(profile?.get('hlc')).toBeUndefined();
    await profile!.incrementalPatch({ name: 'ملف ٢' });
    expect((await db.importProfiles.findOne('ip1').exec())?.get('hlc')).toBeUndefined();
    expect((await db.auditLogs.findOne('au1').exec())?.get('hlc')).toBe('keep');
  });

  it('absorbs another device\'s stamp from a change, not its own', async () => {
    const ahead = Date.now() + 30_000;
    await upsertIncludingDeleted(db.patients, { ...samplePatient('own'), hlc: `${ahead}:0:${DEVICE}` });
    await new Promise((r) => setTimeout(r, 10));
    expect(hlcState().ts).toBeLessThan(ahead);
    await upsertIncludingDeleted(db.patients, { ...samplePatient('theirs'), hlc: `${ahead}:4:dev-b` });
    await vi.waitFor(() => expect(hlcState()).toMatchObject({ ts: ahead, counter: 5, node: DEVICE }));
    const next = await db.patients.insert(samplePatient('next'));
    expect(next.hlc).toBe(`${ahead}:6:${DEVICE}`);
  });
});

describe('write block', () => {
  const local = Object.fromEntries(REPLICATED_COLLECTIONS.map((n) => [n, 1]));

  it('with the hub ahead, clinic writes fail with the block error while audit and error-log writes pass', async () => {
    const cmp = compareSchemaVersions({ ...local, patients: 11 }, { ...local, patients: 12 }, true);
    expect(cmp).toEqual({ blockedCollections: new Set(['patients']), role: 'older', mismatch: true });
    schemaMismatch.next(cmp.mismatch);
    schemaRole.next(cmp.role);
    const docs = sampleDocs();
    for (const name of ['patients', 'visits', 'devices', 'importProfiles', 'pendingConflicts', 'sessionEvents'] as const) {
      const err = await db.collections[name].insert(docs[name] as never).catch((e: unknown) => e);
      expect(isWriteBlockedError(err), name).toBe(true);
      expect((err as Error).message).toBe('sync.versionMismatch.writeBlocked');
      expect(await db.collections[name].count().exec(), name).toBe(0);
    }
    await db.auditLogs.insert(docs.auditLogs as never);
    await db.auditLogsArchive.insert(docs.auditLogsArchive as never);
    await db.errorLogs.insert(docs.errorLogs as never);
    expect(await db.auditLogs.count().exec()).toBe(1);
    expect(() => assertWritesAllowed('auditLogs')).not.toThrow();
    expect(() => assertWritesAllowed('staff')).toThrow('sync.versionMismatch.writeBlocked');
  });

  it('refuses saves too, and leaves the document unchanged', async () => {
    const doc = await db.patients.insert(samplePatient('p1'));
    schemaMismatch.next(true);
    schemaRole.next('older');
    await expect(doc.incrementalPatch({ notes: 'x' })).rejects.toThrow('sync.versionMismatch.writeBlocked');
    expect((await db.patients.findOne('p1').exec())?.notes).toBeUndefined();
    expect(await db.patients.count().exec()).toBe(1); // reading is never blocked
  });

  it('with the hub behind, the role is "newer" and nothing is blocked', async () => {
    const cmp = compareSchemaVersions({ ...local, patients: 11 }, { ...local, patients: 10 }, true);
    expect(cmp.role).toBe('newer');
    schemaMismatch.next(cmp.mismatch);
    schemaRole.next(cmp.role);
    await db.patients.insert(samplePatient('p1'));
    expect(await db.patients.count().exec()).toBe(1);
  });

  it('undeclared versions block no collection but a higher hub version still makes the role "older"', () => {
    const cmp = compareSchemaVersions({ patients: 11, visits: 3 }, { patients: 12 }, false);
    expect(cmp).toEqual({ blockedCollections: new Set(), role: 'older', mismatch: true });
    expect(compareSchemaVersions({ patients: 11, visits: 3 }, { patients: 11 }, true).blockedCollections).toEqual(
      new Set(['visits']),
    );
    expect(compareSchemaVersions({ patients: 11 }, null, false)).toEqual({
      blockedCollections: new Set(),
      role: 'equal',
      mismatch: false,
    });
  });

  it('maps the block error to its toast key and others to the fallback', () => {
    expect(writeErrorToastKey(new Error('sync.versionMismatch.writeBlocked'), 'errors.generic')).toBe(
      'sync.versionMismatch.writeBlocked.toast',
    );
    expect(writeErrorToastKey(new Error('boom'), 'errors.generic')).toBe('errors.generic');
    expect(isWriteBlockedError('sync.versionMismatch.writeBlocked')).toBe(false);
  });
});
