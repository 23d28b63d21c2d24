/**
 * The four decisions for an imported row found to duplicate an existing patient: merge chosen
 * fields into the existing record, keep the existing one, replace it with the imported one, or
 * skip the row. Each writes its audit row, and the row's visits follow the patient that remains.
 */

import { getAuditContext, softDeleteDocument, writeAuditEntry, type ClinicDatabase, type Gender, type PatientDoc, type VisitDoc } from '../../db';
import { computeDedupKeyHash } from '../dedup/blindIndex';
import { logInfo } from '../log';
import { buildSearchTokens, computePhoneLastFour } from '../normalize';
import { buildVisitDoc } from './bulkInsert';
import type { PendingVisit } from './pendingVisits';
import { GENDER_ALIASES } from './rows';

export type DecisionAction = 'merge' | 'keep_existing' | 'replace' | 'skip';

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

export async function executeMerge(ctx: DecisionContext, decision: DuplicateDecision, record: ImportedRecord, visits?: readonly PendingVisit[]): Promise<number> {
  const doc = await ctx.db.patients.findOne(decision.existingPatientId).exec();
  if (!doc || doc._deleted) throw new Error(`Patient ${decision.existingPatientId} not found for merge`);
  const existing = doc.toJSON() as PatientDoc;
  const patch: Record<string, unknown> = {};
  const oldValues: Record<string, unknown> = {};
  for (const [field, choice] of Object.entries(decision.mergedFields ?? {})) {
    if (choice !== 'imported' || !(MERGEABLE_FIELDS as readonly string[]).includes(field)) continue;
    const value = importedValue(field as MergeableField, record);
    if (JSON.stringify(value) === JSON.stringify(existing[field])) continue;
    // A value the schema cannot hold (a year of 0, an unknown gender) clears the field.
    const clears = (field === 'yearOfBirth' && (value as number) < 1850) || (field === 'gender' && !genderOf(String(value)));
    patch[field] = clears ? undefined : value;
    oldValues[field] = existing[field] ?? null;
  }
  const changed = Object.keys(patch);
  if (changed.length > 0) {
    const merged = { ...existing, ...patch } as PatientDoc;
    patch.updatedAt = Date.now();
    if (changed.some((f) => NAME_SOURCES.includes(f))) patch.searchTokens = buildSearchTokens(merged.fullName, merged.fatherName, merged.motherName);
    if (changed.includes('phone')) patch.phoneLastFour = computePhoneLastFour(merged.phone);
    if (ctx.hmacKey && changed.some((f) => HASH_SOURCES.includes(f))) {
      patch.dedupKeyHash = await computeDedupKeyHash(ctx.hmacKey, merged);
    }
    await doc.incrementalModify((data) => {
      const next = { ...data } as Record<string, unknown>;
      for (const [name, value] of Object.entries(patch)) {
        if (value === undefined) delete next[name];
        else next[name] = value;
      }
      return next as typeof data;
    });
  }
  const newValues = Object.fromEntries(changed.map((f) => [f, patch[f] ?? null]));
  await writeAuditEntry(ctx.db, ctx.userId, ctx.clinicId, 'update', 'patient', existing.id, null, 'merge', JSON.stringify(oldValues), JSON.stringify(newValues));
  const visitsLinked = await relinkVisits(ctx.db, visits, existing.id, ctx.clinicId, ctx.userId);
  logInfo({ context: 'executeMerge', existingPatientId: existing.id, fieldsPatched: changed.length, visitsLinked });
  return visitsLinked;
}

export async function executeKeepExisting(ctx: DecisionContext, decision: DuplicateDecision, visits?: readonly PendingVisit[]): Promise<number> {
  await writeAuditEntry(ctx.db, ctx.userId, ctx.clinicId, 'update', 'patient', decision.existingPatientId, null, 'keep_existing', null, 'Imported record discarded, visits relinked');
  const visitsLinked = await relinkVisits(ctx.db, visits, decision.existingPatientId, ctx.clinicId, ctx.userId);
  logInfo({ context: 'executeKeepExisting', existingPatientId: decision.existingPatientId, visitsLinked });
  return visitsLinked;
}

export async function executeReplace(ctx: DecisionContext, decision: DuplicateDecision, record: ImportedRecord, visits?: readonly PendingVisit[]): Promise<number> {
  const old = await ctx.db.patients.findOne(decision.existingPatientId).exec();
  if (old && !old._deleted) await softDeleteDocument(old);
  const now = Date.now();
  const fields = {
    fullName: record.fullName ?? '',
    fatherName: record.fatherName ?? '',
    motherName: record.motherName ?? '',
    phone: record.phone ?? '',
  };
  const year = yearOf(record.yearOfBirth);
  const gender = genderOf(record.gender);
  const doc: PatientDoc = {
    id: crypto.randomUUID(),
    clinicId: ctx.clinicId,
    ...fields,
    address: record.address ?? '',
    nationalId: record.nationalId ?? '',
    bloodType: record.bloodType ?? '',
    notes: record.notes ?? '',
    chronicConditions: splitList(record.chronicConditions),
    allergies: splitList(record.allergies),
    searchTokens: buildSearchTokens(fields.fullName, fields.fatherName, fields.motherName),
    phoneLastFour: computePhoneLastFour(fields.phone),
    importSessionId: '',
    dedupKeyHash: ctx.hmacKey ? await computeDedupKeyHash(ctx.hmacKey, { ...fields, yearOfBirth: year }) : '',
    _deleted: false,
    deletedAt: null,
    createdAt: now,
    updatedAt: now,
  };
  if (year >= 1850) doc.yearOfBirth = year;
  if (gender) doc.gender = gender;
  await ctx.db.patients.insert(doc);
  await writeAuditEntry(ctx.db, ctx.userId, ctx.clinicId, 'create', 'patient', doc.id, null, 'replace', decision.existingPatientId, doc.id);
  const visitsLinked = await relinkVisits(ctx.db, visits, doc.id, ctx.clinicId, ctx.userId);
  logInfo({ context: 'executeReplace', oldPatientId: decision.existingPatientId, newPatientId: doc.id, visitsLinked });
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
  const result: BatchDecisionResult = { merged: 0, kept: 0, replaced: 0, skipped: 0, visitsLinked: 0, errors: [] };
  for (const decision of input.decisions) {
    const record = input.importedRecords[decision.importedIndex];
    if (!record) {
      result.errors.push(`No imported record at index ${decision.importedIndex}`);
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
      }
    } catch (err) {
      const message = err instanceof Error ? err.message : String(err);
      result.errors.push(`Decision index ${decision.importedIndex}: ${message}`);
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
