/**
 * Applying a re-import's reviewed changes: the selected new records go through the first import's
 * pipeline (map, normalise, validate, blind-index key) and are inserted unless their key exists;
 * the selected changed records update the patients made from them; the selected deleted records
 * are soft-deleted; then the profile remembers the new state of the source and one audit row
 * "incremental_import" sums it up.
 */

import type { ClinicDatabase, ImportProfileDoc, PatientDoc } from '../../../db';
import { softDeleteDocument } from '../../../db';
import { findCandidatesByHash } from '../../dedup';
import { logInfo } from '../../log';
import { updatePatient, type PatientFields } from '../../patients/patientOps';
import { buildPatientDoc, chunkedInsert } from '../bulkInsert';
import { writeSummaryAudit } from '../commit';
import type { ColumnMapping, ImportTransform, PatientTargetField } from '../mapping';
import type { ValidatedPatient } from '../rows';
import { saveImportProfile } from './importProfiles';
import {
  buildImportSnapshot,
  parseImportSnapshot,
  patientSourceKey,
  sourceKeyText,
  type ChangedRecord,
  type DeletedRecord,
  type PatientSourceKey,
  type TextRow,
} from './snapshot';
import { patientHashes, runRowPipeline, sourceRowPatientIds } from './sourceRows';

export interface ReImportSelection {
  newRows: readonly TextRow[];
  changed: readonly ChangedRecord[];
  deleted: readonly DeletedRecord<PatientSourceKey>[];
}

export interface ReImportInput {
  db: ClinicDatabase;
  userId: string;
  clinicId: string;
  profile: ImportProfileDoc;
  selection: ReImportSelection;
  /** Every row of the new export (the next snapshot describes them). */
  sourceRows: readonly TextRow[];
  mapping: ColumnMapping;
  transforms: readonly ImportTransform[];
  hmacKey: CryptoKey | null;
  now?: number;
}

export interface ReImportResult {
  new: number;
  changed: number;
  deleted: number;
  invalid: number;
  skippedDuplicates: number;
}

/** The patient fields a source column feeds, directly or through a transform. */
function fieldsOfColumn(column: string, mapping: ColumnMapping, transforms: readonly ImportTransform[]): PatientTargetField[] {
  const out: PatientTargetField[] = [];
  const direct = mapping[column];
  if (direct) out.push(direct);
  for (const t of transforms) {
    const sources = t.type === 'ageToYear' ? [t.source] : t.sources;
    if (sources.includes(column)) out.push(t.target);
    if (t.type === 'phonePriority' && sources.includes(column)) out.push('notes');
  }
  return out;
}

function fieldValue(patient: ValidatedPatient, field: PatientTargetField): PatientFields[keyof PatientFields] {
  if (field === 'yearOfBirth') return patient.yearOfBirth > 0 ? patient.yearOfBirth : undefined;
  if (field === 'gender') return patient.gender;
  return patient[field];
}

async function insertNew(input: ReImportInput, now: number): Promise<{ inserted: number; invalid: number; skipped: number }> {
  const { db, selection, mapping, transforms, hmacKey, clinicId } = input;
  const year = new Date(now).getFullYear();
  const docs: PatientDoc[] = [];
  const patients: ValidatedPatient[] = [];
  let invalid = 0;
  for (let i = 0; i < selection.newRows.length; i++) {
    const outcome = runRowPipeline(selection.newRows[i], mapping, transforms, i + 1, year);
    if (outcome.kind !== 'valid') {
      invalid++;
      continue;
    }
    docs.push(buildPatientDoc(outcome.patient, '', clinicId, now));
    patients.push(outcome.patient);
  }
  const hashes = await patientHashes(hmacKey, patients);
  docs.forEach((doc, i) => (doc.dedupKeyHash = hashes[i]));
  let toInsert = docs;
  if (hmacKey && docs.length > 0) {
    const present = await findCandidatesByHash(db.patients, docs.map((d) => d.dedupKeyHash));
    toInsert = docs.filter((d) => !present.has(d.dedupKeyHash));
    logInfo({ context: 'ImportWizard', action: 'handleDiffConfirm.dedup', skippedDuplicates: docs.length - toInsert.length, remainingToInsert: toInsert.length });
  }
  const result = await chunkedInsert(db.patients, toInsert, { suppressAudit: true });
  if (invalid > 0) logInfo({ context: 'ImportWizard', action: 'handleDiffConfirm.invalid', invalidRows: invalid });
  return { inserted: result.successCount, invalid, skipped: docs.length - toInsert.length };
}

async function updateChanged(input: ReImportInput, now: number): Promise<{ changed: number; invalid: number }> {
  const { db, selection, mapping, transforms, hmacKey } = input;
  const year = new Date(now).getFullYear();
  let changed = 0;
  let invalid = 0;
  for (const record of selection.changed) {
    if (!record.morvidId) continue;
    const doc = await db.patients.findOne(record.morvidId).exec();
    if (!doc) continue;
    const outcome = runRowPipeline(record.sourceRecord, mapping, transforms, 1, year);
    if (outcome.kind !== 'valid') {
      invalid++;
      continue;
    }
    const stored = doc.toJSON() as PatientDoc;
    const fields: PatientFields = { fullName: stored.fullName };
    for (const diff of record.diffs) {
      for (const field of fieldsOfColumn(diff.field, mapping, transforms)) {
        (fields as Record<string, unknown>)[field] = fieldValue(outcome.patient, field);
      }
    }
    await updatePatient(doc, fields, hmacKey);
    changed++;
  }
  return { changed, invalid };
}

async function deleteGone(input: ReImportInput): Promise<number> {
  let deleted = 0;
  for (const record of input.selection.deleted) {
    if (!record.morvidId) continue;
    const doc = await input.db.patients.findOne(record.morvidId).exec();
    if (!doc) continue;
    await softDeleteDocument(doc);
    deleted++;
  }
  return deleted;
}

/** The patient each current row had in the previous snapshot (rows matched by their source key). */
function knownIds(input: ReImportInput): string[] {
  const previous = parseImportSnapshot(input.profile.lastImportSnapshot);
  if (!previous) return [];
  const byKey = new Map(previous.patients.map((p) => [sourceKeyText(p.sourceKey as unknown as Record<string, unknown>), p.morvidId]));
  return input.sourceRows.map((row) => byKey.get(sourceKeyText(patientSourceKey(row, input.mapping) as unknown as Record<string, unknown>)) ?? '');
}

export async function applyReImport(input: ReImportInput): Promise<ReImportResult> {
  const now = input.now ?? Date.now();
  const added = await insertNew(input, now);
  const updated = await updateChanged(input, now);
  const deleted = await deleteGone(input);
  const ids = await sourceRowPatientIds(input.db.patients, input.hmacKey, input.sourceRows, input.mapping, input.transforms, knownIds(input));
  await saveImportProfile(input.db, input.userId, {
    id: input.profile.id,
    lastImportAt: now,
    lastImportRecordCount: input.sourceRows.length,
    lastImportSnapshot: JSON.stringify(buildImportSnapshot(input.sourceRows, ids, input.mapping)),
  });
  const result: ReImportResult = { new: added.inserted, changed: updated.changed, deleted, invalid: added.invalid + updated.invalid, skippedDuplicates: added.skipped };
  await writeSummaryAudit(input.db, {
    userId: input.userId,
    clinicId: input.clinicId,
    action: 'create',
    entityType: 'patient',
    entityId: 'incremental_import',
    field: 'incremental_import',
    newValue: JSON.stringify({ profileId: input.profile.id, new: result.new, changed: result.changed, deleted: result.deleted }),
  }, now);
  logInfo({ context: 'ImportWizard', action: 'handleDiffConfirm', profileId: input.profile.id, new: result.new, changed: result.changed, deleted: result.deleted });
  return result;
}
