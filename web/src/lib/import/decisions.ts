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

import { getAuditContext, type AuditLogDoc, type ClinicDatabase, type Gender, type PatientDoc, type VisitDoc } from '../../db';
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

/** Decisions executed together: their patients read in one call and written in one batch. */
const DECISION_GROUP = 100;

type AuditRow = Pick<AuditLogDoc, 'action' | 'entityType' | 'entityId' | 'patientId' | 'field' | 'oldValue' | 'newValue'>;

/**
 * Groups of at most DECISION_GROUP decisions in which no existing patient comes twice: two rows
 * merged into one patient are written one after the other, each over the other's result.
 */
function decisionGroups(decisions: readonly DuplicateDecision[]): DuplicateDecision[][] {
  const groups: DuplicateDecision[][] = [];
  let group: DuplicateDecision[] = [];
  let ids = new Set<string>();
  for (const d of decisions) {
    if (group.length >= DECISION_GROUP || ids.has(d.existingPatientId)) {
      groups.push(group);
      group = [];
      ids = new Set();
    }
    group.push(d);
    ids.add(d.existingPatientId);
  }
  if (group.length > 0) groups.push(group);
  return groups;
}

/** One decision's writes into its patient; returns its audit row, or throws when nothing may be written. */
async function executeOne(ctx: DecisionContext, decision: DuplicateDecision, record: ImportedRecord, doc: RxDocument<PatientDoc> | undefined): Promise<AuditRow> {
  const writes = decision.action === 'merge' || decision.action === 'replace';
  if (writes && (!doc || doc._deleted)) throw new Error(`Patient ${decision.existingPatientId} not found for ${decision.action}`);
  switch (decision.action) {
    case 'merge': {
      const chosen = decision.mergedFields ?? {};
      // A field the patient lacks is filled from the row; one it holds changes only where the user chose the row's value.
      const { changed, oldValues, newValues } = await writeIntoPatient(ctx, doc!, (field, existing) => isBlank(existing) || chosen[field] === 'imported', record);
      logInfo({ context: 'executeMerge', existingPatientId: doc!.id, fieldsPatched: changed.length });
      return { action: 'update', entityType: 'patient', entityId: doc!.id, patientId: null, field: 'merge', oldValue: JSON.stringify(oldValues), newValue: JSON.stringify(newValues) };
    }
    case 'replace': {
      // The row's values written into the existing patient, which keeps its id, its visits and its history.
      const { changed, oldValues, newValues } = await writeIntoPatient(ctx, doc!, () => true, record);
      logInfo({ context: 'executeReplace', patientId: doc!.id, fieldsWritten: changed.length });
      return { action: 'update', entityType: 'patient', entityId: doc!.id, patientId: null, field: 'replace', oldValue: JSON.stringify(oldValues), newValue: JSON.stringify(newValues) };
    }
    case 'keep_existing':
      return { action: 'update', entityType: 'patient', entityId: decision.existingPatientId, patientId: null, field: 'keep_existing', oldValue: null, newValue: 'Imported record discarded, visits relinked' };
    default:
      return { action: 'update', entityType: 'patient', entityId: `imported_index_${decision.importedIndex}`, patientId: null, field: 'skip', oldValue: null, newValue: 'Imported record skipped' };
  }
}

/** Audit rows of the decisions, written together; like every audit write a failure is logged, never thrown. */
async function writeAuditRows(ctx: DecisionContext, rows: readonly AuditRow[]): Promise<void> {
  if (rows.length === 0) return;
  const t = Date.now();
  try {
    const result = await ctx.db.auditLogs.bulkInsert(rows.map((r) => ({ ...r, id: crypto.randomUUID(), userId: ctx.userId, clinicId: ctx.clinicId, timestamp: t })));
    if (result.error.length > 0) console.error('[Morvid] Failed to write audit log', { rows: result.error.length, context: 'import-decisions' });
  } catch (err) {
    console.error('[Morvid] Failed to write audit log', { rows: rows.length, context: 'import-decisions', error: err instanceof Error ? err.message : String(err) });
  }
}

/**
 * Executes the decisions in groups: each group's patients are read in one call, its writes go
 * together (the database batches concurrent writes of different patients), then the visits of the
 * group's rows are inserted under the patients that remain, in one call, and the audit rows of the
 * group in another.
 */
export async function executeBatchDecisions(input: BatchDecisionInput): Promise<BatchDecisionResult> {
  const session = getAuditContext();
  const ctx: DecisionContext = {
    db: input.db,
    userId: input.userId || session.userId || 'unknown',
    clinicId: input.clinicId || session.clinicId || 'unknown',
    hmacKey: input.hmacKey ?? null,
  };
  const result: BatchDecisionResult = { merged: 0, kept: 0, replaced: 0, skipped: 0, visitsLinked: 0, errors: [], failedIndexes: [] };
  const fail = (decision: DuplicateDecision, message: string) => {
    result.errors.push(`Decision index ${decision.importedIndex}: ${message}`);
    result.failedIndexes.push(decision.importedIndex);
    logInfo({ context: 'executeBatchDecisions.error', importedIndex: decision.importedIndex, error: message });
  };
  for (const group of decisionGroups(input.decisions.filter((d) => d.action !== 'new'))) {
    const writing = group.filter((d) => d.action === 'merge' || d.action === 'replace').map((d) => d.existingPatientId);
    const docs = writing.length > 0 ? await ctx.db.patients.findByIds(writing).exec() : new Map<string, RxDocument<PatientDoc>>();
    const audits: AuditRow[] = [];
    const linking: { decision: DuplicateDecision; visits: readonly PendingVisit[] }[] = [];
    await Promise.all(
      group.map(async (decision) => {
        const record = input.importedRecords[decision.importedIndex];
        if (!record) {
          result.errors.push(`No imported record at index ${decision.importedIndex}`);
          result.failedIndexes.push(decision.importedIndex);
          return;
        }
        try {
          audits.push(await executeOne(ctx, decision, record, docs.get(decision.existingPatientId)));
        } catch (err) {
          fail(decision, err instanceof Error ? err.message : String(err));
          return;
        }
        if (decision.action === 'merge') result.merged++;
        else if (decision.action === 'replace') result.replaced++;
        else if (decision.action === 'keep_existing') result.kept++;
        else result.skipped++;
        const visits = decision.action === 'skip' ? undefined : input.importedVisitsByIndex?.get(decision.importedIndex);
        if (visits && visits.length > 0) linking.push({ decision, visits });
      }),
    );
    if (linking.length > 0) {
      const now = Date.now();
      const visitDocs: VisitDoc[] = [];
      for (const { decision, visits } of linking) for (const v of visits) visitDocs.push(buildVisitDoc(v, decision.existingPatientId, ctx.clinicId, now));
      try {
        const written = await ctx.db.visits.bulkInsert(visitDocs);
        result.visitsLinked += written.success.length;
        if (written.error.length > 0) result.errors.push(`${written.error.length} visits not linked`);
        const landed = new Set(written.success.map((d) => d.patientId));
        for (const { decision, visits } of linking) {
          if (!landed.has(decision.existingPatientId)) continue;
          audits.push({ action: 'create', entityType: 'visit', entityId: 'bulk_link', patientId: null, field: 'bulk_visit_link', oldValue: null, newValue: `${visits.length} visits linked to patient ${decision.existingPatientId}` });
        }
      } catch (err) {
        // The patients are written; their visits are not, and are counted unlinked.
        for (const { decision } of linking) fail(decision, `visits not linked: ${err instanceof Error ? err.message : String(err)}`);
      }
    }
    await writeAuditRows(ctx, audits);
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
