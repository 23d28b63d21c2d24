// Import profiles and re-import on a real (memory) database with the write hooks attached: the
// change set of an edited export, applying it, the profile found for a changed export, the commit
// of a first import with its key filled, and the key recheck when another device is connected.
import { afterEach, beforeAll, beforeEach, describe, expect, it } from 'vitest';
import { createClinicDatabase } from '../../src/db/database';
import { attachAuditMiddleware, ensureAuditClientId, type ClinicDatabase, type ImportProfileDoc } from '../../src/db';
import { deriveDedupHmacKey } from '../../src/lib/dedup';
import { autoMapColumns } from '../../src/lib/import/mapping';
import { commitImport } from '../../src/lib/import/commit';
import { applyReImport } from '../../src/lib/import/profiles/applyReImport';
import { detectProfile, saveImportProfile, deleteImportProfile } from '../../src/lib/import/profiles/importProfiles';
import {
  buildImportSnapshot,
  detectImportChanges,
  parseImportSnapshot,
  patientSourceKey,
  sourceKeyText,
  type TextRow,
} from '../../src/lib/import/profiles/snapshot';
import { runRowPipeline, sourceRowPatientIds } from '../../src/lib/import/profiles/sourceRows';
import type { ValidatedPatient } from '../../src/lib/import/rows';
import { memoryStorage, PASSWORD } from '../db/helpers';

const CLINIC = 'mv-TEST-CLIN-IC00';
const HEADERS = ['الاسم', 'اسم الأب', 'الهاتف', 'سنة الميلاد', 'العنوان'];
const { mapping, transforms } = autoMapColumns(HEADERS);
let db: ClinicDatabase;
let key: CryptoKey;
let seq = 0;

beforeAll(async () => {
  key = await deriveDedupHmacKey(PASSWORD);
  const store = new Map<string, string>();
  Object.assign(globalThis, {
    localStorage: { getItem: (k: string) => store.get(k) ?? null, setItem: (k: string, v: string) => void store.set(k, v), removeItem: (k: string) => void store.delete(k) },
  });
});

beforeEach(async () => {
  db = await createClinicDatabase(PASSWORD, { name: `reimport${++seq}`, baseStorage: memoryStorage(), multiInstance: false });
  await ensureAuditClientId(db);
  attachAuditMiddleware(db);
});
afterEach(async () => {
  await db.close();
});

function row(i: number, patch: Partial<Record<string, string>> = {}): TextRow {
  const r: TextRow = Object.create(null) as TextRow;
  Object.assign(r, { الاسم: `مريض ${i}`, 'اسم الأب': 'سالم', الهاتف: `0944${String(i).padStart(6, '0')}`, 'سنة الميلاد': String(1950 + (i % 60)), العنوان: 'حمص' }, patch);
  return r;
}

function validOf(rows: TextRow[]): ValidatedPatient[] {
  return rows.map((r, i) => {
    const outcome = runRowPipeline(r, mapping, transforms, i + 1);
    if (outcome.kind !== 'valid') throw new Error(`row ${i} invalid`);
    return outcome.patient;
  });
}

async function firstImport(rows: TextRow[]): Promise<ImportProfileDoc> {
  const result = await commitImport({ db, userId: 'st1', clinicId: CLINIC, valid: validOf(rows), decisions: [], hmacKey: key, deviceCount: () => 0 });
  expect(result.inserted).toBe(rows.length);
  const ids = await sourceRowPatientIds(db.patients, key, rows, mapping, transforms);
  expect(ids.every((id) => id !== '')).toBe(true);
  return saveImportProfile(db, 'st1', {
    name: 'export',
    fileHash: 'a'.repeat(64),
    fileName: 'export.csv',
    tableMapping: { patientTable: 'export.csv', visitTable: null },
    patientColumnMapping: JSON.stringify(mapping),
    lastImportAt: Date.now(),
    lastImportRecordCount: rows.length,
    lastImportSnapshot: JSON.stringify(buildImportSnapshot(rows, ids, mapping)),
  });
}

describe('source keys and change detection', () => {
  it('keeps a key through diacritics, and splits a changed year into one new and one deleted', () => {
    const before = [row(1), row(2)];
    const snapshot = buildImportSnapshot(before, ['p1', 'p2'], mapping);
    const after = [row(1, { 'اسم الأب': 'سَالِم' }), row(2, { 'سنة الميلاد': '1999' })];
    const set = detectImportChanges(after, [], snapshot, mapping, []);
    expect(set.changedPatients).toEqual([{ morvidId: 'p1', sourceRecord: after[0], diffs: [{ field: 'اسم الأب', importedValue: 'سَالِم', existingValue: 'سالم' }] }]);
    expect(set.newPatients).toEqual([after[1]]);
    expect(set.deletedPatients.map((d) => d.morvidId)).toEqual(['p2']);
    expect(set.summary).toEqual({ newCount: 1, changedCount: 1, deletedCount: 1 });
    expect(detectImportChanges(before, [], snapshot, mapping, []).summary).toEqual({ newCount: 0, changedCount: 0, deletedCount: 0 });
  });

  it('never applies a row to a stored patient when two people share its key, and reports neither deleted', () => {
    const twin = row(5, { الهاتف: '0933111222' });
    const snapshot = buildImportSnapshot([row(5), twin], ['first', 'second'], mapping);
    const same = detectImportChanges([row(5), twin], [], snapshot, mapping, []);
    expect([same.deletedPatients, same.changedPatients, same.newPatients]).toEqual([[], [], []]);
    // One of the two changed: it cannot be told which patient it is, so it is offered as new, not ticked.
    const moved = row(5, { الهاتف: '0955000000' });
    const set = detectImportChanges([row(5), moved], [], snapshot, mapping, []);
    expect(set.changedPatients).toEqual([]);
    expect(set.deletedPatients).toEqual([]);
    expect(set.newPatients).toEqual([moved]);
    expect(set.ambiguousCount).toBe(1);
  });

  it('writes the key text sorted with U+0000 and skips absent entries', () => {
    expect(sourceKeyText({ yearOfBirth: 1980, fullName: 'احمد', sourceId: undefined, fatherName: '' })).toBe('fatherName=\u0000fullName=احمد\u0000yearOfBirth=1980');
    expect(patientSourceKey(row(3, { 'سنة الميلاد': '١٩٨٠' }), mapping)).toEqual({ fullName: 'مريض 3', fatherName: 'سالم', yearOfBirth: 1980 });
    expect(parseImportSnapshot('{oops')).toBeNull();
    expect(parseImportSnapshot('{"patients":[]}')).toEqual({ patients: [], visits: [] });
  });
});

describe('patient ids of source rows', () => {
  it('finds a row by the key of its normalised form, and falls back to the id already known', async () => {
    const [id1] = (await commitImport({ db, userId: 'st1', clinicId: CLINIC, valid: validOf([row(1, { الهاتف: '٠٩٤٤٠٠٠٠٠١' })]), decisions: [], hmacKey: key, deviceCount: () => 0 })).patientIdOfRow;
    const rows = [row(1, { الهاتف: '944000001' }), row(2), row(3)];
    expect(await sourceRowPatientIds(db.patients, key, rows, mapping, transforms, ['', 'known-2'])).toEqual([id1, 'known-2', '']);
    expect(await sourceRowPatientIds(db.patients, null, rows, mapping, transforms, ['a'])).toEqual(['a', '', '']);
  });
});

describe('profiles', () => {
  it('finds a profile by id, by hash, and a changed export by its name and headers', async () => {
    const p = await saveImportProfile(db, 'st1', { name: 'x', fileHash: 'b'.repeat(64), fileName: 'old.csv', patientColumnMapping: JSON.stringify(mapping) });
    const list = [p];
    expect(detectProfile(list, { profileId: p.id, fileHash: 'z', fileName: 'q' })?.matchMethod).toBe('profileId');
    expect(detectProfile(list, { fileHash: 'b'.repeat(64), fileName: 'q' })?.matchMethod).toBe('fileHash');
    expect(detectProfile(list, { fileHash: 'c', fileName: 'old.csv', headers: [...HEADERS, 'extra'] })?.matchMethod).toBe('fileNameHeaders');
    expect(detectProfile(list, { fileHash: 'c', fileName: 'old.csv', headers: HEADERS.slice(1) })).toBeNull();
    expect(detectProfile(list, { fileHash: 'c', fileName: 'other.csv', headers: HEADERS })).toBeNull();
    await expect(saveImportProfile(db, 'st1', { id: 'missing' })).rejects.toThrow('Import profile not found: missing');
    await deleteImportProfile(db, 'st1', p.id, CLINIC);
    expect(await db.importProfiles.count().exec()).toBe(0);
  });
});

describe('re-import', () => {
  it('applies 10 changed, 5 deleted and 20 new rows to the right patients', async () => {
    const original = Array.from({ length: 40 }, (_, i) => row(i + 1));
    const profile = await firstImport(original);
    const edited = original
      .filter((_, i) => i < 35)
      .map((r, i) => (i < 10 ? row(i + 1, { الهاتف: `0933${String(i + 1).padStart(6, '0')}`, العنوان: 'دمشق' }) : r));
    for (let i = 0; i < 20; i++) edited.push(row(100 + i));
    const snapshot = parseImportSnapshot(profile.lastImportSnapshot)!;
    const set = detectImportChanges(edited, [], snapshot, mapping, []);
    expect(set.summary).toEqual({ newCount: 20, changedCount: 10, deletedCount: 5 });
    expect(set.changedPatients.every((c) => c.morvidId !== '')).toBe(true);

    const result = await applyReImport({
      db,
      userId: 'st1',
      clinicId: CLINIC,
      profile,
      selection: { newRows: set.newPatients, changed: set.changedPatients, deleted: set.deletedPatients },
      sourceRows: edited,
      mapping,
      transforms,
      hmacKey: key,
    });
    expect(result).toEqual({ new: 20, changed: 10, deleted: 5, invalid: 0, skippedDuplicates: 0 });
    const changed = (await db.patients.findOne(set.changedPatients[3].morvidId).exec())!;
    expect([changed.fullName, changed.phone, changed.phoneLastFour, changed.address]).toEqual(['مريض 4', '0933000004', '0004', 'دمشق']);
    for (const d of set.deletedPatients) expect((await db.patients.findOne(d.morvidId).exec())).toBeNull();
    expect(await db.patients.count({ selector: { _deleted: false } }).exec()).toBe(55);
    const newOne = (await db.patients.find().exec()).find((d) => d.fullName === 'مريض 105')!;
    expect(newOne.dedupKeyHash).toMatch(/^[0-9a-f]{16}$/);
    const [audit] = await db.auditLogs.find({ selector: { field: 'incremental_import' } }).exec();
    expect(JSON.parse(audit.newValue!)).toEqual({ profileId: profile.id, new: 20, changed: 10, deleted: 5 });
    expect(audit.entityId).toBe('incremental_import');

    // The profile now describes the edited export: the same file again changes nothing.
    const saved = (await db.importProfiles.findOne(profile.id).exec())!;
    expect(saved.lastImportRecordCount).toBe(55);
    const again = detectImportChanges(edited, [], parseImportSnapshot(saved.lastImportSnapshot)!, mapping, []);
    expect(again.summary).toEqual({ newCount: 0, changedCount: 0, deletedCount: 0 });
    expect(parseImportSnapshot(saved.lastImportSnapshot)!.patients.every((p) => p.morvidId !== '')).toBe(true);
  });

  it('leaves out a new row whose key exists, and a changed record without a patient updates nothing', async () => {
    const profile = await firstImport([row(1)]);
    const result = await applyReImport({
      db,
      userId: 'st1',
      clinicId: CLINIC,
      profile,
      selection: { newRows: [row(1, { العنوان: 'x' }), row(2, { الهاتف: '12' })], changed: [{ morvidId: '', sourceRecord: row(1), diffs: [{ field: 'العنوان', importedValue: 'y', existingValue: 'x' }] }], deleted: [] },
      sourceRows: [row(1)],
      mapping,
      transforms,
      hmacKey: key,
    });
    expect(result).toMatchObject({ new: 0, changed: 0, invalid: 1, skippedDuplicates: 1 });
  });
});

describe('commit', () => {
  it('writes one bulk_import row and fills the blind-index key', async () => {
    const result = await commitImport({ db, userId: 'st1', clinicId: CLINIC, valid: validOf([row(1), row(2)]), decisions: [], hmacKey: key, deviceCount: () => 0 });
    expect(result).toMatchObject({ inserted: 2, skippedExisting: 0, decisions: null });
    const rows = await db.auditLogs.find({ selector: { field: 'bulk_import' } }).exec();
    expect(rows.map((r) => [r.entityId, r.newValue, r.id.length])).toEqual([[result.importSessionId, '2', 16]]);
    const docs = await db.patients.find().exec();
    expect(docs.every((d) => /^[0-9a-f]{16}$/.test(d.dedupKeyHash) && d.importSessionId === result.importSessionId)).toBe(true);
  });

  it('with or without a second device, leaves out rows whose key a live patient holds, and a row the file already gave', async () => {
    const valid = validOf([row(1), row(2), row(3)]);
    // Another device's copy of patient 2 arrives (as replication writes it) after the review.
    const other = await commitImport({ db, userId: 'other', clinicId: CLINIC, valid: [valid[1]], decisions: [], hmacKey: key, deviceCount: () => 0 });
    expect(other.inserted).toBe(1);
    const single = await commitImport({ db, userId: 'st1', clinicId: CLINIC, valid: [valid[1]], decisions: [], hmacKey: key, deviceCount: () => 0 });
    expect(single).toMatchObject({ inserted: 0, skippedExisting: 1, patientIdOfRow: [other.insertedIds[0]] });

    const result = await commitImport({ db, userId: 'st1', clinicId: CLINIC, valid: [...valid, valid[2]], decisions: [], hmacKey: key, deviceCount: () => 1 });
    expect(result).toMatchObject({ inserted: 2, skippedExisting: 1, duplicatesInFile: 1 });
    expect(result.patientIdOfRow[3]).toBe(result.patientIdOfRow[2]);
    expect((await db.patients.find().exec()).filter((d) => d.fullName === 'مريض 2').length).toBe(1);
    expect((await db.patients.find().exec()).filter((d) => d.fullName === 'مريض 3').length).toBe(1);
  });

  it('with a second device and every row present, inserts nothing and writes no bulk_import row; without a key nothing is left out', async () => {
    const valid = validOf([row(1), row(2)]);
    await commitImport({ db, userId: 'other', clinicId: CLINIC, valid, decisions: [], hmacKey: key, deviceCount: () => 0 });
    const before = (await db.auditLogs.find({ selector: { field: 'bulk_import' } }).exec()).length;
    const again = await commitImport({ db, userId: 'st1', clinicId: CLINIC, valid, decisions: [], hmacKey: key, deviceCount: () => 2 });
    expect(again).toMatchObject({ inserted: 0, skippedExisting: 2 });
    expect((await db.auditLogs.find({ selector: { field: 'bulk_import' } }).exec()).length).toBe(before);
    const keyless = await commitImport({ db, userId: 'st1', clinicId: CLINIC, valid, decisions: [], hmacKey: null, deviceCount: () => 2 });
    expect(keyless).toMatchObject({ inserted: 2, skippedExisting: 0 });
    // Without a key the same file still gives each person once.
    const twice = await commitImport({ db, userId: 'st1', clinicId: CLINIC, valid: [...valid, ...valid], decisions: [], hmacKey: null, deviceCount: () => 0 });
    expect(twice).toMatchObject({ inserted: 2, duplicatesInFile: 2 });
  });

  it('runs the decisions first and writes the merge_session row', async () => {
    const [first] = (await commitImport({ db, userId: 'st1', clinicId: CLINIC, valid: validOf([row(1)]), decisions: [], hmacKey: key, deviceCount: () => 0 })).insertedIds;
    const result = await commitImport({
      db,
      userId: 'st1',
      clinicId: CLINIC,
      valid: validOf([row(1), row(9)]),
      decisions: [{ importedIndex: 0, existingPatientId: first, action: 'merge', mergedFields: {} }],
      hmacKey: key,
      deviceCount: () => 0,
    });
    expect(result.inserted).toBe(1);
    const [session] = await db.auditLogs.find({ selector: { field: 'merge_session' } }).exec();
    expect(JSON.parse(session.newValue!)).toEqual({ merged: 1, kept: 0, replaced: 0, skipped: 0 });
    expect(await db.patients.count({ selector: { _deleted: false } }).exec()).toBe(2);
  });

  it('links the visits to the patients made from their rows, and a decided row\'s visits follow the decision', async () => {
    const [existing] = (await commitImport({ db, userId: 'st1', clinicId: CLINIC, valid: validOf([row(1)]), decisions: [], hmacKey: key, deviceCount: () => 0 })).insertedIds;
    const now = Date.now();
    const result = await commitImport({
      db,
      userId: 'st1',
      clinicId: CLINIC,
      valid: validOf([row(1), row(2)]),
      decisions: [{ importedIndex: 0, existingPatientId: existing, action: 'keep_existing' }],
      hmacKey: key,
      deviceCount: () => 0,
      now,
      visits: {
        pending: [
          { patientId: '', sourcePatientId: 'A', diagnosis: 'زكام' },
          { patientId: '', sourcePatientId: 'B', diagnosis: 'صداع' },
          { patientId: '', sourcePatientId: 'B', visitDate: now + 3 * 86_400_000 },
          { patientId: '', sourcePatientId: 'Z' },
        ],
        sourceIdOfRow: ['A', 'B'],
      },
    });
    expect(result).toMatchObject({ inserted: 1, visitsInserted: 1, unlinkedVisits: 1 });
    const visits = await db.visits.find().exec();
    const byPatient = (id: string) => visits.filter((v) => v.patientId === id).map((v) => v.diagnosis);
    expect(byPatient(existing)).toEqual(['زكام']);
    expect(byPatient(result.insertedIds[0])).toEqual(['صداع']);
    const [visitAudit] = await db.auditLogs.find({ selector: { entityType: 'visit', field: 'bulk_import' } }).exec();
    expect([visitAudit.entityId, visitAudit.newValue]).toEqual([result.importSessionId, '1']);
  });
});

