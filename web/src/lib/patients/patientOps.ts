/**
 * The writes of patients: create with every derived field, update that recomputes a derived field
 * only when one of its sources changed, and the recovery of a deleted patient with its audit row.
 * Every write but the recovery goes through the write hooks (clock stamp, audit row).
 */

import type { RxDocument } from 'rxdb';
import {
  countLive,
  getAuditContext,
  getIncludingDeleted,
  hlcNow,
  upsertIncludingDeleted,
  writeAuditEntry,
  type ClinicDatabase,
  type PatientDoc,
} from '../../db';
import { computeDedupKeyHash } from '../dedup/blindIndex';
import { RecordGoneError } from '../forms/saveFailure';
import { buildSearchTokens, computePhoneLastFour } from '../normalize';
import { logInfo, logWarn } from '../log';

/** The fields a screen gives for a patient (derived and bookkeeping fields are added here). */
export type PatientFields = Partial<
  Pick<
    PatientDoc,
    | 'fatherName'
    | 'motherName'
    | 'yearOfBirth'
    | 'gender'
    | 'phone'
    | 'address'
    | 'nationalId'
    | 'bloodType'
    | 'chronicConditions'
    | 'allergies'
    | 'notes'
    | 'clinicFileNumber'
  >
> & { fullName: string };

function withoutAbsent<T extends Record<string, unknown>>(fields: T): T {
  return Object.fromEntries(Object.entries(fields).filter(([, v]) => v !== undefined && v !== null)) as T;
}

export async function createPatient(
  db: ClinicDatabase,
  clinicId: string,
  fields: PatientFields,
  key: CryptoKey | null | undefined,
): Promise<PatientDoc> {
  const now = Date.now();
  const dedupKeyHash = key
    ? await computeDedupKeyHash(key, { phone: fields.phone, fullName: fields.fullName, fatherName: fields.fatherName, yearOfBirth: fields.yearOfBirth })
    : '';
  const doc: PatientDoc = {
    ...withoutAbsent(fields),
    id: crypto.randomUUID(),
    clinicId,
    searchTokens: buildSearchTokens(fields.fullName, fields.fatherName, fields.motherName),
    phoneLastFour: computePhoneLastFour(fields.phone),
    importBatchId: null,
    importSessionId: '',
    dedupKeyHash,
    deletedAt: null,
    _deleted: false,
    createdAt: now,
    updatedAt: now,
  };
  const stored = await db.patients.insert(doc);
  return { ...(stored.toJSON() as PatientDoc), _deleted: false };
}

const NAME_FIELDS = ['fullName', 'fatherName', 'motherName'] as const;
const HASH_FIELDS = ['fullName', 'fatherName', 'phone', 'yearOfBirth'] as const;

function sameValue(a: unknown, b: unknown): boolean {
  // The forms write "" and [] for what a stored record may simply not have.
  const absent = (v: unknown) => v === undefined || v === null || v === '' || (Array.isArray(v) && v.length === 0);
  if (absent(a) && absent(b)) return true;
  return JSON.stringify(a) === JSON.stringify(b);
}

/** The given fields whose values differ from the stored ones. */
export function changedPatientFields(stored: Partial<PatientDoc>, fields: Partial<PatientFields>): Partial<PatientFields> {
  const changes: Record<string, unknown> = {};
  for (const [name, value] of Object.entries(fields)) {
    if (!sameValue(stored[name], value)) changes[name] = value;
  }
  return changes as Partial<PatientFields>;
}

/**
 * Applies the fields that changed, with updatedAt; search tokens, last four digits and the blind
 * index are rebuilt only when one of their sources is among the changes (the stored values fill in
 * the rest). A field given as absent is removed from the record.
 */
export async function updatePatient(
  document: RxDocument<PatientDoc>,
  fields: Partial<PatientFields>,
  key: CryptoKey | null | undefined,
): Promise<void> {
  const stored = document.toJSON() as PatientDoc;
  const changes = changedPatientFields(stored, fields);
  const merged = { ...stored, ...changes } as PatientDoc;
  const patch: Record<string, unknown> = { ...changes, updatedAt: Date.now() };
  if (NAME_FIELDS.some((f) => f in changes)) patch.searchTokens = buildSearchTokens(merged.fullName, merged.fatherName, merged.motherName);
  if ('phone' in changes) patch.phoneLastFour = computePhoneLastFour(merged.phone);
  if (key && HASH_FIELDS.some((f) => f in changes)) {
    patch.dedupKeyHash = await computeDedupKeyHash(key, {
      phone: merged.phone,
      fullName: merged.fullName,
      fatherName: merged.fatherName,
      yearOfBirth: merged.yearOfBirth,
    });
  }
  await document.incrementalModify((data) => {
    const next = { ...data } as Record<string, unknown>;
    for (const [name, value] of Object.entries(patch)) {
      if (value === undefined || value === null) delete next[name];
      else next[name] = value;
    }
    return next as typeof data;
  });
}

/**
 * Saves the patient form's edit: only the fields changed in the form (`edited`, against the values
 * it opened with) are written, so a field left as it was keeps what another computer saved
 * meanwhile; a field emptied in the form (gender) is written as absent. A patient deleted meanwhile
 * is reported, not saved.
 */
export async function saveEditedPatient(
  db: ClinicDatabase,
  patientId: string,
  values: Partial<PatientFields>,
  edited: readonly string[],
  key: CryptoKey | null | undefined,
): Promise<void> {
  const doc = await db.patients.findOne(patientId).exec();
  if (!doc) throw new RecordGoneError('patients', patientId);
  const fields = Object.fromEntries(edited.map((field) => [field, (values as Record<string, unknown>)[field]])) as Partial<PatientFields>;
  await updatePatient(doc, fields, key);
}

export type UndeleteStatus = 'recovered' | 'already-live' | 'not-found';

export interface UndeleteResult {
  status: UndeleteStatus;
  supersededDeletionAt: number | null;
}

/**
 * Makes a deleted patient live again, keeping its deletedAt. The record is written straight in
 * storage with a fresh clock stamp (no write hooks), and only then its one audit row, so that a
 * refused write never leaves an audit row for a recovery that did not happen.
 */
export async function undeletePatient(db: ClinicDatabase, patientId: string): Promise<UndeleteResult> {
  const stored = await getIncludingDeleted(db.patients, patientId);
  if (!stored) return { status: 'not-found', supersededDeletionAt: null };
  if (!stored._deleted) return { status: 'already-live', supersededDeletionAt: null };
  const supersededDeletionAt = typeof stored.deletedAt === 'number' ? stored.deletedAt : null;
  const t0 = Date.now();
  await upsertIncludingDeleted(db.patients, { ...stored, _deleted: false, updatedAt: Date.now(), hlc: hlcNow() });
  const session = getAuditContext();
  await writeAuditEntry(
    db,
    session.userId ?? 'unknown',
    session.clinicId ?? stored.clinicId,
    'update',
    'patient',
    patientId,
    patientId,
    'undelete',
    supersededDeletionAt === null ? 'null' : String(supersededDeletionAt),
    null,
  );
  const audits = await countLive(db.auditLogs, { selector: { entityType: 'patient', entityId: patientId, timestamp: { $gte: t0 } } }).exec();
  if (audits !== 1) {
    logWarn({ context: 'undelete-patient', action: 'audit-count-unexpected', patientId, count: audits });
  }
  logInfo({ context: 'undelete-patient', status: 'recovered', patientId, supersededDeletionAt });
  return { status: 'recovered', supersededDeletionAt };
}
