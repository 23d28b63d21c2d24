// Restoring backups into an open clinic database with every hook attached: the streamed full
// restore with its residue pass, the merge decisions, the restore marker on failure, abort and
// refusal, the write block, and the report of what survived.
import 'fake-indexeddb/auto';
import './memoryLocalStorage';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import type { ClinicDatabase } from '../../src/db/collections';
import { findLive, getIncludingDeleted, softDeleteDocument } from '../../src/db/access';
import { writeDocumentsAtStorage } from '../../src/db/storageWrite';
import { schemaMismatch, schemaRole } from '../../src/db/writeBlock';
import { writeV2BackupNative } from '../../src/lib/backup/writer';
import { clearBootstrapRecord, mergeBootstrapRecord, readBootstrapRecord } from '../../src/lib/keys/bootstrapStore';
import { getClinicId } from '../../src/lib/identity/clinicId';
import { RESTORE_MARKER_KEY, hasRestoreMarker, restoreAttemptActive } from '../../src/lib/restore/marker';
import { clearRestoredIdRegistry } from '../../src/lib/restore/registry';
import { checkRestoreSurvival, recoverDeletedAfterRestore } from '../../src/lib/restore/report';
import { parseBackupFileNative, resolveRestoreMode, restoreFromBackup } from '../../src/lib/restore/restore';
import { sampleDocs, samplePatient } from '../db/helpers';
import { installNodeShell, type NodeShell } from '../backup/nodeShell';
import { PASSPHRASE, assemble, v2Parts } from '../backup/v2Fixture';
import { openRestoreDb } from './restoreDb';

let shell: NodeShell;
let db: ClinicDatabase;
const T = 1_750_000_000_000;

const patient = (id: string, extra: Record<string, unknown> = {}) => samplePatient(id, { hlc: `${T}:0:dev-b`, ...extra });

/** Documents as another device wrote them: stamps and updatedAt kept, no audit row. */
async function seed(records: Record<string, unknown>[]): Promise<void> {
  await writeDocumentsAtStorage(db.patients, records as never, { context: 'test-seed', storedVersion: 'replace' });
}

async function livePatients(): Promise<Record<string, unknown>[]> {
  return (await findLive(db.patients).exec()).map((d) => d.toJSON() as Record<string, unknown>).sort((a, b) => String(a.id).localeCompare(String(b.id)));
}

async function restoreAudits(): Promise<Record<string, unknown>[]> {
  return (await db.auditLogs.find({ selector: { entityId: 'restore' } }).exec()).map((d) => d.toJSON() as Record<string, unknown>);
}

function backupPath(name = 'b.morvid'): string {
  return join(shell.documents, 'Morvid', 'backups', name);
}

beforeEach(async () => {
  shell = installNodeShell();
  localStorage.removeItem(RESTORE_MARKER_KEY);
  await clearBootstrapRecord();
  await mergeBootstrapRecord({ isSetUp: true });
  clearRestoredIdRegistry();
  db = await openRestoreDb();
});

afterEach(async () => {
  schemaMismatch.next(false);
  schemaRole.next('equal');
  await db.close();
  shell.dispose();
});

describe('a streamed full restore', () => {
  it('makes the live set the backup\'s, keeps updatedAt and hlc, and writes one audit row', async () => {
    await seed([patient('p1', { updatedAt: T + 1 }), patient('p2', { updatedAt: T + 2, hlc: undefined }), patient('p3')]);
    await db.visits.insert({ ...sampleDocs().visits, id: 'v1' } as never);
    await writeV2BackupNative(db, backupPath(), PASSPHRASE);
    const backedUp = await livePatients();

    // Local changes after the backup: a new patient, an edit, a deletion.
    await db.patients.insert(samplePatient('p9') as never);
    const p1 = await db.patients.findOne('p1').exec();
    await p1!.incrementalPatch({ fullName: 'changed' });
    await softDeleteDocument((await db.patients.findOne('p3').exec())!);

    const result = await parseBackupFileNative(backupPath(), PASSPHRASE, db, 'full', 'st1', 'mv-ABCD-EFGH-JKMN');
    // Three patients, the visit and the visit's audit row.
    expect(result).toEqual({ restored: 5, updated: 0, skipped: 0, failed: 0 });
    const after = await livePatients();
    expect(after.map((p) => p.id)).toEqual(['p1', 'p2', 'p3']);
    const byId = new Map(after.map((p) => [p.id, p]));
    expect(byId.get('p1')).toMatchObject({ fullName: backedUp[0].fullName, updatedAt: T + 1, hlc: `${T}:0:dev-b` });
    expect(byId.get('p2')).toMatchObject({ updatedAt: T + 2, hlc: `${T + 2}:0:restored` });
    expect((await getIncludingDeleted(db.patients, 'p9'))?._deleted).toBe(true);
    const audits = await restoreAudits();
    expect(audits).toHaveLength(1);
    expect(audits[0]).toMatchObject({ action: 'create', entityType: 'staff', field: 'backup_restore_full', userId: 'st1' });
    expect(hasRestoreMarker()).toBe(false);
    expect(restoreAttemptActive.getValue()).toBe(false);
    expect(await findLive(db.visits).exec()).toHaveLength(1);
  });

  it('leaves alone a collection the backup holds no record of', async () => {
    await seed([patient('p1')]);
    await writeV2BackupNative(db, backupPath(), PASSPHRASE);
    await db.visits.insert({ ...sampleDocs().visits, id: 'v-local' } as never);
    await parseBackupFileNative(backupPath(), PASSPHRASE, db, 'full', 'st1', 'c');
    expect((await findLive(db.visits).exec()).map((v) => v.id)).toEqual(['v-local']);
  });

  it('keeps the marker and every local record when one record fails', async () => {
    await seed([patient('p1'), patient('p2')]);
    await writeV2BackupNative(db, backupPath(), PASSPHRASE);
    await db.patients.insert(samplePatient('p-local') as never);
    const storage = db.patients.storageInstance.originalStorageInstance as unknown as { bulkWrite: (rows: { document: { id: string } }[], ctx: string) => Promise<{ error: unknown[] }> };
    const bulkWrite = storage.bulkWrite.bind(storage);
    storage.bulkWrite = async (rows, ctx) => {
      if (ctx !== 'restore') return bulkWrite(rows, ctx);
      const bad = rows.filter((r) => r.document.id === 'p2');
      const out = await bulkWrite(rows.filter((r) => r.document.id !== 'p2'), ctx);
      return { ...out, error: [...out.error, ...bad.map((r) => ({ status: 422, documentId: r.document.id, isError: true, writeRow: r }))] };
    };
    const result = await parseBackupFileNative(backupPath(), PASSPHRASE, db, 'full', 'st1', 'c');
    expect(result.failed).toBe(1);
    expect(hasRestoreMarker()).toBe(true);
    expect(restoreAttemptActive.getValue()).toBe(false);
    expect((await livePatients()).map((p) => p.id)).toContain('p-local');
    expect(await restoreAudits()).toHaveLength(1);
  });

  it('keeps the marker and writes nothing when cancelled before the first write', async () => {
    await seed([patient('p1')]);
    await writeV2BackupNative(db, backupPath(), PASSPHRASE);
    await db.patients.insert(samplePatient('p-local') as never);
    const cancel = new AbortController();
    cancel.abort();
    const result = await parseBackupFileNative(backupPath(), PASSPHRASE, db, 'full', 'st1', 'c', undefined, cancel.signal);
    expect(result.aborted).toBe(true);
    expect(hasRestoreMarker()).toBe(true);
    expect((await livePatients()).map((p) => p.id)).toEqual(['p-local', 'p1']);
  });

  it('refuses before changing anything while writes are blocked', async () => {
    await seed([patient('p1')]);
    await writeV2BackupNative(db, backupPath(), PASSPHRASE);
    await db.patients.insert(samplePatient('p-local') as never);
    schemaMismatch.next(true);
    schemaRole.next('older');
    await expect(parseBackupFileNative(backupPath(), PASSPHRASE, db, 'full', 'st1', 'c')).rejects.toThrow('sync.versionMismatch.writeBlocked');
    await expect(
      restoreFromBackup(db, { metadata: { version: '1.0', createdAt: T, appVersion: '0.3.31', collections: { patients: 1 } }, data: { patients: [patient('p1')] } }, 'full', 'st1', 'c'),
    ).rejects.toThrow('sync.versionMismatch.writeBlocked');
    expect(hasRestoreMarker()).toBe(false);
    expect((await livePatients()).map((p) => p.id)).toEqual(['p-local', 'p1']);
  });

  it('writes several frames per storage call and still keeps every record\'s updatedAt and hlc', async () => {
    // 3601 records in four frames: one write of 2500 after the third frame, the rest with the last.
    const many = Array.from({ length: 3601 }, (_, i) =>
      patient(`p${String(i).padStart(4, '0')}`, { updatedAt: T + i, hlc: i % 2 === 0 ? `${T + i}:3:dev-c` : undefined }),
    );
    const file = join(shell.root, 'many.morvid');
    writeFileSync(file, assemble(await v2Parts({ patients: many })));
    const storage = db.patients.storageInstance.originalStorageInstance;
    const bulkWrite = storage.bulkWrite.bind(storage);
    const sizes: number[] = [];
    storage.bulkWrite = (rows, context) => {
      if (context === 'restore') sizes.push(rows.length);
      return bulkWrite(rows, context);
    };
    const result = await parseBackupFileNative(file, PASSPHRASE, db, 'full', 'st1', 'c');
    expect(result).toEqual({ restored: 3601, updated: 0, skipped: 0, failed: 0 });
    expect(sizes).toEqual([2500, 1101]);
    const after = await livePatients();
    expect(after).toHaveLength(3601);
    after.forEach((p, i) => {
      expect(p.updatedAt).toBe(T + i);
      expect(p.hlc).toBe(i % 2 === 0 ? `${T + i}:3:dev-c` : `${T + i}:0:restored`);
    });
    expect(hasRestoreMarker()).toBe(false);
  });

  it('leaves the database and the marker untouched for a file refused before its first frame', async () => {
    await seed([patient('p1')]);
    const parts = await v2Parts({ patients: [patient('p2')] });
    const cases: [string, Uint8Array, string, string][] = [
      ['wrong password', assemble(parts), 'another-password', 'backup.corruptFrame'],
      ['too old', assemble(await v2Parts({ patients: [patient('p2')] }, { appVersion: '0.1.0' })), PASSPHRASE, 'backup.legacyNoHlc'],
      ['truncated', assemble(parts).subarray(0, 60), PASSPHRASE, 'backup.missingFooter'],
      ['not a backup', new TextEncoder().encode('{"data":{}}'), PASSPHRASE, 'backup.notEncrypted'],
    ];
    for (const [name, bytes, passphrase, code] of cases) {
      const file = join(shell.root, `${name}.morvid`);
      writeFileSync(file, bytes);
      await expect(parseBackupFileNative(file, passphrase, db, 'full', 'st1', 'c'), name).rejects.toThrow(code);
      expect(hasRestoreMarker(), name).toBe(false);
      expect((await livePatients()).map((p) => p.id), name).toEqual(['p1']);
    }
    expect(await restoreAudits()).toEqual([]);
  });

  it('stops at a frame out of place, keeps what was applied and the marker, and removes nothing', async () => {
    await seed([patient('p-local')]);
    // Frames are written in storage-sized batches (2500 records): the first three frames give one
    // write of 2500 before the fourth turns out to be the fifth.
    const many = Array.from({ length: 5001 }, (_, i) => patient(`p${String(i).padStart(4, '0')}`));
    const parts = await v2Parts({ patients: many });
    const file = join(shell.root, 'swapped.morvid');
    writeFileSync(file, assemble({ ...parts, frames: [...parts.frames.slice(0, 3), parts.frames[4], parts.frames[3], ...parts.frames.slice(5)] }));
    await expect(parseBackupFileNative(file, PASSPHRASE, db, 'full', 'st1', 'c')).rejects.toThrow('backup.frameMismatch');
    expect(hasRestoreMarker()).toBe(true);
    const ids = (await livePatients()).map((p) => p.id);
    expect(ids).toContain('p-local');
    expect(ids).toHaveLength(2501);
  });

  it('gives a device without a clinic the backup\'s bootstrap metadata and clinic id', async () => {
    await mergeBootstrapRecord({ salt: 'aa11', kdVersion: 1 });
    await seed([patient('p1')]);
    await writeV2BackupNative(db, backupPath(), PASSPHRASE);
    await clearBootstrapRecord();
    // The file says which clinic wrote it: rewrite it as another clinic's.
    const parts = await v2Parts({ patients: [patient('p1')] }, { clinicId: 'mv-ZZZZ-YYYY-XXXX' });
    parts.header.bootstrapMeta = { salt: 'bb22', kdVersion: 1 };
    const file = join(shell.root, 'other.morvid');
    writeFileSync(file, assemble(parts));
    expect(await resolveRestoreMode()).toEqual({ mode: 'full', clinicExists: false, needsDestructiveConfirmation: false });
    await parseBackupFileNative(file, PASSPHRASE, db, 'full', 'bootstrap', 'c');
    expect(await readBootstrapRecord()).toMatchObject({ isSetUp: true, salt: 'bb22', kdVersion: 1, clinicId: 'mv-ZZZZ-YYYY-XXXX' });
    expect(getClinicId()).toBe('mv-ZZZZ-YYYY-XXXX');
  });
});

describe('a merge restore', () => {
  it('decides record by record', async () => {
    await seed([
      patient('newer-in-backup', { updatedAt: T }),
      patient('equal', { updatedAt: T, fullName: 'local' }),
      patient('older-in-backup', { updatedAt: T + 10, fullName: 'local' }),
      patient('no-local-updatedAt', { updatedAt: undefined, fullName: 'local' }),
      patient('deleted-locally', { updatedAt: T + 50, _deleted: true, deletedAt: T + 50 }),
    ]);
    const backup = {
      metadata: { version: '1.0', createdAt: T, appVersion: '0.3.31', collections: { patients: 6 } },
      data: {
        patients: [
          patient('missing-locally'),
          patient('newer-in-backup', { updatedAt: T + 5, fullName: 'backup' }),
          patient('equal', { updatedAt: T, fullName: 'backup' }),
          patient('older-in-backup', { updatedAt: T + 1, fullName: 'backup' }),
          patient('no-local-updatedAt', { updatedAt: T + 1, fullName: 'backup' }),
          patient('deleted-locally', { updatedAt: T + 1 }),
        ],
      },
    };
    const result = await restoreFromBackup(db, backup, 'merge', 'st1', 'c');
    expect(result).toEqual({ restored: 2, updated: 1, skipped: 3, failed: 0 });
    const live = new Map((await livePatients()).map((p) => [p.id, p]));
    expect([...live.keys()].sort()).toEqual(['deleted-locally', 'equal', 'missing-locally', 'newer-in-backup', 'no-local-updatedAt', 'older-in-backup']);
    expect(live.get('newer-in-backup')).toMatchObject({ fullName: 'backup', updatedAt: T + 5 });
    expect(live.get('equal')?.fullName).toBe('local');
    expect(live.get('older-in-backup')?.fullName).toBe('local');
    expect(live.get('no-local-updatedAt')?.fullName).toBe('local');
    expect((await restoreAudits()).map((a) => a.field)).toEqual(['backup_restore_merge']);
    expect(hasRestoreMarker()).toBe(false);

    // Another device deletes a restored patient before the report settles.
    await softDeleteDocument((await db.patients.findOne('missing-locally').exec())!);
    expect(await checkRestoreSurvival(db, 'merge')).toEqual({ survivedRestored: 1, survivedUpdated: 1, reverted: 1, deletedRecoverable: 1 });
    expect(await recoverDeletedAfterRestore(db)).toEqual({ recovered: 1, failed: 0 });
    expect((await livePatients()).map((p) => p.id)).toContain('missing-locally');
  });

  it('streams a file the same way', async () => {
    await seed([patient('p1', { updatedAt: T, fullName: 'local' })]);
    const file = join(shell.root, 'm.morvid');
    writeFileSync(file, assemble(await v2Parts({ patients: [patient('p1', { updatedAt: T + 1, fullName: 'backup' }), patient('p2')] })));
    const result = await parseBackupFileNative(file, PASSPHRASE, db, 'merge', 'st1', 'c');
    expect(result).toEqual({ restored: 1, updated: 1, skipped: 0, failed: 0 });
    expect((await livePatients()).map((p) => p.fullName)).toEqual(['backup', samplePatient('p2').fullName]);
  });
});
