/**
 * The commit of a first import: the duplicate decisions with their summary audit row, then the new
 * patients (each with its blind-index key filled here, so that later re-imports and duplicate
 * checks find them) inserted in chunks with auditing off under one import session, guarded by a
 * recheck of those keys when another device of the clinic is connected (its patients may have
 * arrived through replication since the review), then the summary audit rows and the visits.
 */

import type { RxCollection } from 'rxdb';
import { auditId, type AuditAction, type AuditEntityType, type ClinicDatabase, type PatientDoc } from '../../db';
import { findCandidatesByHash } from '../dedup';
import { errorMessage, logInfo } from '../log';
import { syncStatus } from '../sync/status/syncStatus';
import { buildPatientDoc, buildVisitDoc, chunkedInsert } from './bulkInsert';
import { executeBatchDecisions, type BatchDecisionResult, type DuplicateDecision, type ImportedRecord } from './decisions';
import { linkVisits, validateVisits, type PendingVisit } from './pendingVisits';
import type { ValidatedPatient } from './rows';
import { patientHashes } from './profiles/sourceRows';

/** How many other devices of the clinic LAN sync sees now. */
export type DeviceCountSource = () => number;
export const liveDeviceCount: DeviceCountSource = () => syncStatus.getValue().deviceCount;

export interface CommitProgress {
  (done: number, total: number): void;
}

export interface BufferedCommitInput {
  collection: RxCollection<PatientDoc>;
  docs: readonly PatientDoc[];
  importSessionId: string;
  hmacKey: CryptoKey | null;
  deviceCount: DeviceCountSource;
  onProgress?: CommitProgress;
  signal?: AbortSignal;
}

/** Inserts the built patients; with another device connected, those whose key already exists are left out. */
export async function commitBufferedPatients(input: BufferedCommitInput): Promise<{ inserted: number; skipped: number; insertedIds: string[] }> {
  const { collection, docs, deviceCount } = input;
  let toInsert = [...docs];
  const devices = deviceCount();
  if (devices > 0) {
    const present = input.hmacKey ? await findCandidatesByHash(collection, docs.map((d) => d.dedupKeyHash)) : new Map<string, string>();
    if (!input.hmacKey) logInfo({ context: 'useImportWorker.commit', action: 'hash-recheck-key-error', error: 'no key held' });
    toInsert = docs.filter((d) => d.dedupKeyHash === '' || !present.has(d.dedupKeyHash));
    logInfo({ context: 'useImportWorker.commit', action: 'hash-recheck-skipped', skipped: docs.length - toInsert.length, totalBuffered: docs.length, toInsert: toInsert.length, deviceCount: devices });
  } else {
    logInfo({ context: 'useImportWorker.commit', action: 'hash-recheck-skipped-single-device', totalBuffered: docs.length });
  }
  const result = await chunkedInsert(collection, toInsert, {
    importSessionId: input.importSessionId,
    suppressAudit: true,
    onProgress: input.onProgress,
    signal: input.signal,
  });
  const failed = new Set(result.detailedErrors.map((f) => f.id));
  const insertedIds = toInsert.slice(0, result.successCount + failed.size).filter((d) => !failed.has(d.id)).map((d) => d.id);
  return { inserted: result.successCount, skipped: docs.length - toInsert.length, insertedIds };
}

export interface ImportCommitInput {
  db: ClinicDatabase;
  userId: string;
  clinicId: string;
  valid: readonly ValidatedPatient[];
  decisions: readonly DuplicateDecision[];
  hmacKey: CryptoKey | null;
  deviceCount?: DeviceCountSource;
  onProgress?: CommitProgress;
  /** Visits of an Access visit table with, per valid row, the row's cell in the patient id column. */
  visits?: { pending: readonly PendingVisit[]; sourceIdOfRow: readonly string[] };
  now?: number;
}

export interface ImportCommitResult {
  importSessionId: string;
  inserted: number;
  skippedExisting: number;
  decisions: BatchDecisionResult | null;
  visitsInserted: number;
  unlinkedVisits: number;
  insertedIds: string[];
  /** Per valid row, the patient that now stands for it (inserted, merged into or kept), else ''. */
  patientIdOfRow: string[];
}

export interface SummaryAudit {
  userId: string;
  clinicId: string;
  action: AuditAction;
  entityType: AuditEntityType;
  entityId: string;
  field: string;
  newValue: string;
}

/**
 * One summary audit row of an import step, under the clinic's audit id of its user, action, entity
 * and time. Like every audit write it never stops the import: a failure is logged.
 */
export async function writeSummaryAudit(db: ClinicDatabase, row: SummaryAudit, at: number = Date.now()): Promise<void> {
  try {
    const id = await auditId(row.clinicId, row.userId, row.action, row.entityType, row.entityId, at);
    await db.auditLogs.insert({ id, ...row, patientId: null, oldValue: null, timestamp: at });
  } catch (err) {
    console.error('[Morvid] Failed to write audit log', { action: row.action, entityType: row.entityType, entityId: row.entityId, error: errorMessage(err) });
  }
}

function asImportedRecord(p: ValidatedPatient): ImportedRecord {
  const out: ImportedRecord = {};
  for (const [name, value] of Object.entries(p)) out[name] = value === undefined || value === null ? '' : String(value);
  return out;
}

export async function commitImport(input: ImportCommitInput): Promise<ImportCommitResult> {
  const { db, userId, clinicId, valid, decisions, hmacKey } = input;
  const start = input.now ?? Date.now();
  let decisionResult: BatchDecisionResult | null = null;
  const decided = new Set(decisions.map((d) => d.importedIndex));
  const visitsOfRow = new Map<number, PendingVisit[]>();
  if (input.visits) {
    valid.forEach((_, i) => {
      const ref = input.visits!.sourceIdOfRow[i];
      if (decided.has(i) && ref) visitsOfRow.set(i, input.visits!.pending.filter((v) => v.sourcePatientId === ref));
    });
  }
  if (decisions.length > 0) {
    decisionResult = await executeBatchDecisions({
      db,
      decisions,
      importedRecords: valid.map(asImportedRecord),
      importedVisitsByIndex: visitsOfRow,
      userId,
      clinicId,
      hmacKey,
    });
    const { merged, kept, replaced, skipped } = decisionResult;
    await writeSummaryAudit(db, { userId, clinicId, action: 'update', entityType: 'patient', entityId: 'merge_session', field: 'merge_session', newValue: JSON.stringify({ merged, kept, replaced, skipped }) });
    logInfo({ context: 'ImportWizard', action: 'handleImport.merge', ...decisionResult });
  }

  const importSessionId = crypto.randomUUID();
  const rows: { index: number; doc: PatientDoc }[] = [];
  for (let i = 0; i < valid.length; i++) {
    if (!decided.has(i)) rows.push({ index: i, doc: buildPatientDoc(valid[i], importSessionId, clinicId, start) });
  }
  const hashes = await patientHashes(hmacKey, rows.map(({ index }) => valid[index]));
  rows.forEach(({ doc }, i) => (doc.dedupKeyHash = hashes[i]));
  const outcome = await commitBufferedPatients({
    collection: db.patients,
    docs: rows.map((r) => r.doc),
    importSessionId,
    hmacKey,
    deviceCount: input.deviceCount ?? liveDeviceCount,
    onProgress: input.onProgress,
  });
  if (outcome.skipped > 0) logInfo({ context: 'ImportWizard', action: 'handleImport.commit', skippedDuplicates: outcome.skipped, totalRecords: rows.length, inserted: outcome.inserted });
  if (outcome.inserted > 0) {
    await writeSummaryAudit(db, { userId, clinicId, action: 'create', entityType: 'patient', entityId: importSessionId, field: 'bulk_import', newValue: String(outcome.inserted) });
  }

  let visitsInserted = 0;
  let unlinkedVisits = 0;
  if (input.visits && input.visits.pending.length > 0) {
    const insertedIds = new Set(outcome.insertedIds);
    const sourceToPatient = new Map<string, string>();
    for (const { index, doc } of rows) {
      const ref = input.visits.sourceIdOfRow[index];
      if (ref && insertedIds.has(doc.id)) sourceToPatient.set(ref, doc.id);
    }
    const undecided = input.visits.pending.filter((v) => ![...visitsOfRow.values()].some((list) => list.includes(v)));
    const linked = linkVisits(undecided, sourceToPatient);
    unlinkedVisits = undecided.length - linked.length;
    const { valid: good } = validateVisits(linked, start);
    const visitDocs = good.map((v) => buildVisitDoc(v, v.patientId, clinicId, start));
    const visitResult = await chunkedInsert(db.visits, visitDocs, { suppressAudit: true });
    visitsInserted = visitResult.successCount;
    if (visitsInserted > 0) await writeSummaryAudit(db, { userId, clinicId, action: 'create', entityType: 'visit', entityId: importSessionId, field: 'bulk_import', newValue: String(visitDocs.length) });
    if (unlinkedVisits > 0) logInfo({ context: 'ImportWizard', action: 'handleImport', unlinkedVisits, totalVisits: input.visits.pending.length });
  }
  const patientIdOfRow = valid.map(() => '');
  for (const d of decisions) if (d.action === 'merge' || d.action === 'keep_existing') patientIdOfRow[d.importedIndex] = d.existingPatientId;
  const landed = new Set(outcome.insertedIds);
  for (const { index, doc } of rows) if (landed.has(doc.id)) patientIdOfRow[index] = doc.id;
  return { importSessionId, inserted: outcome.inserted, skippedExisting: outcome.skipped, decisions: decisionResult, visitsInserted, unlinkedVisits, insertedIds: outcome.insertedIds, patientIdOfRow };
}

