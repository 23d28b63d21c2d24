/**
 * The commit of a first import: the duplicate decisions with their summary audit row, then the new
 * patients (each with its blind-index key filled here, so that later re-imports and duplicate
 * checks find them) inserted in chunks with auditing off under one import session, then the
 * summary audit rows and the visits.
 *
 * Before the insert, rows whose identity (phone, name, father's name, year) a live patient already
 * holds are left out, with or without another device (a one-computer clinic imports the same file
 * twice as easily), and so is a row the same file already gave. The visits of a row left out go to
 * the patient that stands for it. Every look-up is a Map or a Set: the commit is linear in rows and
 * visits. While it runs a marker names the import, so that one cut off (the program killed) is
 * reported at the next start with what was written.
 */

import type { RxCollection } from 'rxdb';
import { auditId, type AuditAction, type AuditEntityType, type ClinicDatabase, type PatientDoc } from '../../db';
import { buildDedupKeyInput, findCandidatesByHash } from '../dedup';
import { errorMessage, logInfo } from '../log';
import { syncStatus } from '../sync/status/syncStatus';
import { buildPatientDoc, buildVisitDoc, chunkedInsert } from './bulkInsert';
import { executeBatchDecisions, type BatchDecisionResult, type DuplicateDecision, type ImportedRecord } from './decisions';
import { validateVisits, type PendingVisit } from './pendingVisits';
import type { ValidatedPatient } from './rows';
import { patientHashes } from './profiles/sourceRows';
import { clearImportInProgress, markImportInProgress } from './interrupted';
import { forEachSliced, mapSliced, yieldToEventLoop } from './slices';

/** Visits checked, built and inserted together. */
const VISIT_BLOCK = 10_000;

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

export interface BufferedCommitResult {
  inserted: number;
  /** Rows left out because a live patient already has their identity. */
  skipped: number;
  /** Rows left out because an earlier row of the same file has their identity. */
  duplicatesInFile: number;
  insertedIds: string[];
  /** For each document left out, the patient that stands for it (the existing one, or its twin in the file). */
  standsFor: Map<string, string>;
}

/** The identity of a built patient, without a key (rows of one file are compared with each other in memory). */
function identityOf(doc: PatientDoc): string {
  return buildDedupKeyInput({ phone: doc.phone, fullName: doc.fullName, fatherName: doc.fatherName, yearOfBirth: doc.yearOfBirth });
}

/**
 * Inserts the built patients, leaving out those whose key a live patient already holds and those
 * an earlier row of the same file already gave.
 */
export async function commitBufferedPatients(input: BufferedCommitInput): Promise<BufferedCommitResult> {
  const { collection, docs, deviceCount } = input;
  const standsFor = new Map<string, string>();
  const firstOfIdentity = new Map<string, string>();
  let unique: PatientDoc[] = [];
  await forEachSliced(docs, (doc) => {
    const identity = identityOf(doc);
    const twin = firstOfIdentity.get(identity);
    if (twin !== undefined) standsFor.set(doc.id, twin);
    else {
      firstOfIdentity.set(identity, doc.id);
      unique.push(doc);
    }
  });
  const duplicatesInFile = docs.length - unique.length;
  const devices = deviceCount();
  let skipped = 0;
  if (input.hmacKey) {
    const present = await findCandidatesByHash(collection, unique.map((d) => d.dedupKeyHash));
    const kept: PatientDoc[] = [];
    for (const doc of unique) {
      const existing = doc.dedupKeyHash === '' ? undefined : present.get(doc.dedupKeyHash);
      if (existing === undefined) kept.push(doc);
      else standsFor.set(doc.id, existing);
    }
    skipped = unique.length - kept.length;
    unique = kept;
    logInfo({ context: 'useImportWorker.commit', action: 'hash-recheck-skipped', skipped, duplicatesInFile, totalBuffered: docs.length, toInsert: unique.length, deviceCount: devices });
  } else {
    logInfo({ context: 'useImportWorker.commit', action: 'hash-recheck-key-error', error: 'no key held', duplicatesInFile, totalBuffered: docs.length, deviceCount: devices });
  }
  // A document left out for a twin that is itself left out stands for what the twin stands for.
  for (const [id, target] of standsFor) {
    const further = standsFor.get(target);
    if (further !== undefined) standsFor.set(id, further);
  }
  const result = await chunkedInsert(collection, unique, {
    importSessionId: input.importSessionId,
    suppressAudit: true,
    onProgress: input.onProgress,
    signal: input.signal,
  });
  const failed = new Set(result.detailedErrors.map((f) => f.id));
  const insertedIds = unique.slice(0, result.successCount + failed.size).filter((d) => !failed.has(d.id)).map((d) => d.id);
  // A twin whose first row was refused by the database stands for no one.
  const landed = new Set(insertedIds);
  const ownIds = new Set(docs.map((d) => d.id));
  for (const [id, target] of standsFor) if (ownIds.has(target) && !landed.has(target)) standsFor.delete(id);
  return { inserted: result.successCount, skipped, duplicatesInFile, insertedIds, standsFor };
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
  /** Rows left out because an earlier row of the same file is the same person. */
  duplicatesInFile: number;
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

/** The decided rows as the decisions read them, at their indexes; the other rows are not copied. */
function recordsOf(valid: readonly ValidatedPatient[], decided: ReadonlySet<number>): (ImportedRecord | undefined)[] {
  const out: (ImportedRecord | undefined)[] = new Array(valid.length);
  for (const i of decided) if (valid[i]) out[i] = asImportedRecord(valid[i]);
  return out;
}

export async function commitImport(input: ImportCommitInput): Promise<ImportCommitResult> {
  const { db, userId, clinicId, valid, hmacKey } = input;
  // A row imported as new goes in with the rows that matched nobody.
  const decisions = input.decisions.filter((d) => d.action !== 'new');
  const start = input.now ?? Date.now();
  let decisionResult: BatchDecisionResult | null = null;
  const decided = new Set(decisions.map((d) => d.importedIndex));
  // Visits grouped by their patient reference once: each row then finds its own in one look-up.
  const visitsByRef = new Map<string, PendingVisit[]>();
  for (const v of input.visits?.pending ?? []) {
    const list = visitsByRef.get(v.sourcePatientId);
    if (list) list.push(v);
    else visitsByRef.set(v.sourcePatientId, [v]);
  }
  const refOf = (i: number) => input.visits?.sourceIdOfRow[i] ?? '';
  const visitsOfRow = new Map<number, PendingVisit[]>();
  for (const i of decided) {
    const list = refOf(i) ? visitsByRef.get(refOf(i)) : undefined;
    if (list) visitsOfRow.set(i, list);
  }
  markImportInProgress({ sessionId: '', totalRows: valid.length, startedAt: start });
  let unlinkedVisits = 0;
  if (decisions.length > 0) {
    decisionResult = await executeBatchDecisions({
      db,
      decisions,
      importedRecords: recordsOf(valid, decided),
      importedVisitsByIndex: visitsOfRow,
      userId,
      clinicId,
      hmacKey,
    });
    const { merged, kept, replaced, skipped } = decisionResult;
    await writeSummaryAudit(db, { userId, clinicId, action: 'update', entityType: 'patient', entityId: 'merge_session', field: 'merge_session', newValue: JSON.stringify({ merged, kept, replaced, skipped }) });
    logInfo({ context: 'ImportWizard', action: 'handleImport.merge', ...decisionResult });
    // The visits of a skipped row or of a failed decision reached no patient.
    const notWritten = new Set(decisionResult.failedIndexes);
    for (const d of decisions) if (d.action === 'skip') notWritten.add(d.importedIndex);
    for (const i of notWritten) unlinkedVisits += visitsOfRow.get(i)?.length ?? 0;
  }

  const importSessionId = crypto.randomUUID();
  markImportInProgress({ sessionId: importSessionId, totalRows: valid.length, startedAt: start });
  const rows: { index: number; doc: PatientDoc }[] = [];
  await forEachSliced(valid, (patient, i) => {
    if (!decided.has(i)) rows.push({ index: i, doc: buildPatientDoc(patient, importSessionId, clinicId, start) });
  });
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
  if (outcome.skipped > 0 || outcome.duplicatesInFile > 0) {
    logInfo({ context: 'ImportWizard', action: 'handleImport.commit', skippedDuplicates: outcome.skipped, duplicatesInFile: outcome.duplicatesInFile, totalRecords: rows.length, inserted: outcome.inserted });
  }
  if (outcome.inserted > 0) {
    await writeSummaryAudit(db, { userId, clinicId, action: 'create', entityType: 'patient', entityId: importSessionId, field: 'bulk_import', newValue: String(outcome.inserted) });
  }

  const landed = new Set(outcome.insertedIds);
  /** The patient each undecided row now stands for: its own new record, the existing one, or its twin's. */
  const patientOfDoc = (doc: PatientDoc): string => (landed.has(doc.id) ? doc.id : (outcome.standsFor.get(doc.id) ?? ''));

  let visitsInserted = 0;
  if (input.visits && input.visits.pending.length > 0) {
    const sourceToPatient = new Map<string, string>();
    for (const { index, doc } of rows) {
      const ref = refOf(index);
      const patientId = patientOfDoc(doc);
      if (ref && patientId) sourceToPatient.set(ref, patientId);
    }
    const decidedVisits = new Set<PendingVisit>();
    for (const list of visitsOfRow.values()) for (const v of list) decidedVisits.add(v);
    // The undecided rows' visits linked to their patients and checked, in slices of the page's time.
    const linked: PendingVisit[] = [];
    await forEachSliced(input.visits.pending, (v) => {
      if (decidedVisits.has(v)) return;
      const patientId = sourceToPatient.get(v.sourcePatientId);
      if (patientId === undefined) unlinkedVisits++;
      else linked.push({ ...v, patientId });
    });
    // Checked, built and inserted a block at a time: the documents of 200,000 visits are never held at once.
    let built = 0;
    for (let from = 0; from < linked.length; from += VISIT_BLOCK) {
      const good = validateVisits(linked.slice(from, from + VISIT_BLOCK), start).valid;
      await yieldToEventLoop();
      const visitDocs = await mapSliced(good, (v) => buildVisitDoc(v, v.patientId, clinicId, start));
      built += visitDocs.length;
      visitsInserted += (await chunkedInsert(db.visits, visitDocs, { suppressAudit: true })).successCount;
    }
    if (visitsInserted > 0) await writeSummaryAudit(db, { userId, clinicId, action: 'create', entityType: 'visit', entityId: importSessionId, field: 'bulk_import', newValue: String(built) });
    if (unlinkedVisits > 0) logInfo({ context: 'ImportWizard', action: 'handleImport', unlinkedVisits, totalVisits: input.visits.pending.length });
  }
  clearImportInProgress();
  const patientIdOfRow = valid.map(() => '');
  const failed = new Set(decisionResult?.failedIndexes ?? []);
  for (const d of decisions) if ((d.action === 'merge' || d.action === 'keep_existing' || d.action === 'replace') && !failed.has(d.importedIndex)) patientIdOfRow[d.importedIndex] = d.existingPatientId;
  for (const { index, doc } of rows) patientIdOfRow[index] = patientOfDoc(doc);
  return {
    importSessionId,
    inserted: outcome.inserted,
    skippedExisting: outcome.skipped,
    duplicatesInFile: outcome.duplicatesInFile,
    decisions: decisionResult,
    visitsInserted,
    unlinkedVisits,
    insertedIds: outcome.insertedIds,
    patientIdOfRow,
  };
}
