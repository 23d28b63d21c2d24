/**
 * The four decisions for an imported row found to duplicate an existing patient: merge chosen
 * fields into the existing record, keep the existing one, replace it with the imported one, or
 * skip the row. Each writes its audit row, and the row's visits follow the patient that remains.
 *
 * Nothing is removed and nobody is made anew: merge fills the existing patient's empty fields from
 * the row and takes the row's value where the user chose it; replace writes the row's values into
 * the existing patient (same id, so its visits, appointments and sync history stay with it), and a
 * blank cell of the file keeps the stored value.
 */

import { getAuditContext, writeAuditEntry, type ClinicDatabase, type Gender, type PatientDoc, type VisitDoc } from '../../db';
import type { RxDocument } from 'rxdb';
import { computeDedupKeyHash } from '../dedup/blindIndex';
import { logInfo } from '../log';
import { buildSearchTokens, computePhoneLastFour } from '../normalize';
import { buildVisitDoc } from './bulkInsert';
import type { PendingVisit } from './pendingVisits';
import { GENDER_ALIASES } from './rows';

/** 'new': the row is not the matched patient and is imported as a new one (no decision is executed). */
export type DecisionAction = 'merge' | 'keep_existing' | 'replace' | 'skip' | 'new';

export interface DuplicateDecision {
  importedIndex: number;
  existingPatientId: string;
  action: DecisionAction;
  mergedFields?: Record<string, 'imported' | 'existing'>;
}

export const MERGEABLE_FIELDS = [
  'fullName',
  'fatherName',
  'motherName',
  'yearOfBirth',
  'gender',
  'phone',
  'address',
  'nationalId',
  'bloodType',
  'chronicConditions',
  'allergies',
  'notes',
] as const;
type MergeableField = (typeof MERGEABLE_FIELDS)[number];

export interface BatchDecisionResult {
  merged: number;
  kept: number;
  replaced: number;
  skipped: number;
  visitsLinked: number;
  errors: string[];
  /** The rows whose decision failed: nothing was written for them. */
  failedIndexes: number[];
}

/** An imported record as the wizard holds it: every value as text. */
export type ImportedRecord = Record<string, string | undefined>;

export interface BatchDecisionInput {
  db: ClinicDatabase;
  decisions: readonly DuplicateDecision[];
  importedRecords: readonly (ImportedRecord | undefined)[];
  importedVisitsByIndex?: ReadonlyMap<number, readonly PendingVisit[]>;
  userId: string;
  clinicId: string;
  hmacKey?: CryptoKey | null;
}

interface DecisionContext {
  db: ClinicDatabase;
  userId: string;
  clinicId: string;
  hmacKey: CryptoKey | null;
}

function splitList(text: string | undefined): string[] {
  return (text ?? '')
    .split(',')
    .map((p) => p.trim())
    .filter((p) => p !== '');
}

function yearOf(text: string | undefined): number {
  const n = parseInt(String(text ?? '').replace(/[^0-9]/g, ''), 10);
  return Number.isFinite(n) ? n : 0;
}

function genderOf(text: string | undefined): Gender | undefined {
  return GENDER_ALIASES.get((text ?? '').trim().toLowerCase());
}

function importedValue(field: MergeableField, record: ImportedRecord): unknown {
  switch (field) {
    case 'yearOfBirth':
      return yearOf(record.yearOfBirth);
    case 'chronicConditions':
    case 'allergies':
      return splitList(record[field]);
    case 'gender':
      return genderOf(record.gender) ?? record.gender ?? '';
    default:
      return record[field] ?? '';
  }
}

export async function relinkVisits(
  db: ClinicDatabase,
  visits: readonly PendingVisit[] | undefined,
  patientId: string,
  clinicId: string,
  userId: string,
): Promise<number> {
  if (!visits || visits.length === 0) return 0;
  const now = Date.now();
  const docs: VisitDoc[] = visits.map((v) => buildVisitDoc(v, patientId, clinicId, now));
  const result = await db.visits.bulkInsert(docs);
  const inserted = result.success.length;
  await writeAuditEntry(db, userId, clinicId, 'create', 'visit', 'bulk_link', null, 'bulk_visit_link', null, `${inserted} visits linked to patient ${patientId}`);
  logInfo({ context: 'relinkVisits', targetPatientId: patientId, linkedCount: inserted, total: visits.length });
  return inserted;
}

const HASH_SOURCES = ['fullName', 'fatherName', 'phone', 'yearOfBirth'];
const NAME_SOURCES = ['fullName', 'fatherName', 'motherName'];
/** What a decision may write into the existing patient: the mergeable fields and the clinic's file number. */
const WRITTEN_FIELDS = [...MERGEABLE_FIELDS, 'clinicFileNumber'] as const;
type WrittenField = (typeof WRITTEN_FIELDS)[number];

/** A value that says nothing: empty text, an empty list, no year, no gender. */
function isBlank(value: unknown): boolean {
  if (value === undefined || value === null || value === '' || value === 0) return true;
  if (typeof value === 'string') return value.trim() === '';
  return Array.isArray(value) && value.length === 0;
}

/** The row's value for a field as the patient holds it, or undefined when the row gives none the schema can hold. */
function rowValue(field: WrittenField, record: ImportedRecord): unknown {
  const value = field === 'clinicFileNumber' ? (record.clinicFileNumber ?? '').trim() : importedValue(field, record);
  if (isBlank(value)) return undefined;
  if (field === 'yearOfBirth' && (value as number) < 1850) return undefined;
  if (field === 'gender' && !genderOf(String(value))) return undefined;
  return value;
}

/**
 * Writes the chosen fields of a row into the existing patient and its derived fields after them;
 * returns the names written with their old and new values.
 */
async function writeIntoPatient(
  ctx: DecisionContext,
  doc: RxDocument<PatientDoc>,
  takes: (field: WrittenField, existing: unknown) => boolean,
  record: ImportedRecord,
): Promise<{ changed: string[]; oldValues: Record<string, unknown>; newValues: Record<string, unknown> }> {
  const existing = doc.toJSON() as PatientDoc;
  const patch: Record<string, unknown> = {};
  const oldValues: Record<string, unknown> = {};
  for (const field of WRITTEN_FIELDS) {
    const value = rowValue(field, record);
    if (value === undefined || !takes(field, existing[field])) continue;
    if (JSON.stringify(value) === JSON.stringify(existing[field])) continue;
    patch[field] = value;
    oldValues[field] = existing[field] ?? null;
  }
  const changed = Object.keys(patch);
  if (changed.length > 0) {
    const merged = { ...existing, ...patch } as PatientDoc;
    patch.updatedAt = Date.now();
    if (changed.some((f) => NAME_SOURCES.includes(f))) patch.searchTokens = buildSearchTokens(merged.fullName, merged.fatherName, merged.motherName);
    if (changed.includes('phone')) patch.phoneLastFour = computePhoneLastFour(merged.phone);
    if (ctx.hmacKey && changed.some((f) => HASH_SOURCES.includes(f))) patch.dedupKeyHash = await computeDedupKeyHash(ctx.hmacKey, merged);
    await doc.incrementalModify((data) => ({ ...data, ...patch }) as typeof data);
  }
  const newValues = Object.fromEntries(changed.map((f) => [f, patch[f]]));
  return { changed, oldValues, newValues };
}

async function livePatient(ctx: DecisionContext, id: string, what: string) {
  const doc = await ctx.db.patients.findOne(id).exec();
  if (!doc || doc._deleted) throw new Error(`Patient ${id} not found for ${what}`);
  return doc;
}

export async function executeMerge(ctx: DecisionContext, decision: DuplicateDecision, record: ImportedRecord, visits?: readonly PendingVisit[]): Promise<number> {
  const doc = await livePatient(ctx, decision.existingPatientId, 'merge');
  const chosen = decision.mergedFields ?? {};
  // A field the patient lacks is filled from the row; one it holds changes only where the user chose the row's value.
  const { changed, oldValues, newValues } = await writeIntoPatient(ctx, doc, (field, existing) => isBlank(existing) || chosen[field] === 'imported', record);
  await writeAuditEntry(ctx.db, ctx.userId, ctx.clinicId, 'update', 'patient', doc.id, null, 'merge', JSON.stringify(oldValues), JSON.stringify(newValues));
  const visitsLinked = await relinkVisits(ctx.db, visits, doc.id, ctx.clinicId, ctx.userId);
  logInfo({ context: 'executeMerge', existingPatientId: doc.id, fieldsPatched: changed.length, visitsLinked });
  return visitsLinked;
}

export async function executeKeepExisting(ctx: DecisionContext, decision: DuplicateDecision, visits?: readonly PendingVisit[]): Promise<number> {
  await writeAuditEntry(ctx.db, ctx.userId, ctx.clinicId, 'update', 'patient', decision.existingPatientId, null, 'keep_existing', null, 'Imported record discarded, visits relinked');
  const visitsLinked = await relinkVisits(ctx.db, visits, decision.existingPatientId, ctx.clinicId, ctx.userId);
  logInfo({ context: 'executeKeepExisting', existingPatientId: decision.existingPatientId, visitsLinked });
  return visitsLinked;
}

/** The row's values written into the existing patient, which keeps its id, its visits and its history. */
export async function executeReplace(ctx: DecisionContext, decision: DuplicateDecision, record: ImportedRecord, visits?: readonly PendingVisit[]): Promise<number> {
  const doc = await livePatient(ctx, decision.existingPatientId, 'replace');
  const { changed, oldValues, newValues } = await writeIntoPatient(ctx, doc, () => true, record);
  await writeAuditEntry(ctx.db, ctx.userId, ctx.clinicId, 'update', 'patient', doc.id, null, 'replace', JSON.stringify(oldValues), JSON.stringify(newValues));
  const visitsLinked = await relinkVisits(ctx.db, visits, doc.id, ctx.clinicId, ctx.userId);
  logInfo({ context: 'executeReplace', patientId: doc.id, fieldsWritten: changed.length, visitsLinked });
  return visitsLinked;
}

export async function executeSkip(ctx: DecisionContext, decision: DuplicateDecision): Promise<void> {
  await writeAuditEntry(ctx.db, ctx.userId, ctx.clinicId, 'update', 'patient', `imported_index_${decision.importedIndex}`, null, 'skip', null, 'Imported record skipped');
  logInfo({ context: 'executeSkip', importedIndex: decision.importedIndex });
}

export async function executeBatchDecisions(input: BatchDecisionInput): Promise<BatchDecisionResult> {
  const session = getAuditContext();
  const ctx: DecisionContext = {
    db: input.db,
    userId: input.userId || session.userId || 'unknown',
    clinicId: input.clinicId || session.clinicId || 'unknown',
    hmacKey: input.hmacKey ?? null,
  };
  const result: BatchDecisionResult = { merged: 0, kept: 0, replaced: 0, skipped: 0, visitsLinked: 0, errors: [], failedIndexes: [] };
  for (const decision of input.decisions) {
    const record = input.importedRecords[decision.importedIndex];
    if (!record) {
      result.errors.push(`No imported record at index ${decision.importedIndex}`);
      result.failedIndexes.push(decision.importedIndex);
      continue;
    }
    const visits = input.importedVisitsByIndex?.get(decision.importedIndex);
    try {
      switch (decision.action) {
        case 'merge':
          result.visitsLinked += await executeMerge(ctx, decision, record, visits);
          result.merged++;
          break;
        case 'keep_existing':
          result.visitsLinked += await executeKeepExisting(ctx, decision, visits);
          result.kept++;
          break;
        case 'replace':
          result.visitsLinked += await executeReplace(ctx, decision, record, visits);
          result.replaced++;
          break;
        case 'skip':
          await executeSkip(ctx, decision);
          result.skipped++;
          break;
        case 'new':
          break;
      }
    } catch (err) {
      const message = err instanceof Error ? err.message : String(err);
      result.errors.push(`Decision index ${decision.importedIndex}: ${message}`);
      result.failedIndexes.push(decision.importedIndex);
      logInfo({ context: 'executeBatchDecisions.error', importedIndex: decision.importedIndex, error: message });
    }
  }
  logInfo({
    context: 'executeBatchDecisions.complete',
    merged: result.merged,
    kept: result.kept,
    replaced: result.replaced,
    skipped: result.skipped,
    visitsLinked: result.visitsLinked,
    errors: result.errors.length,
  });
  return result;
}
