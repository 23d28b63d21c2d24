/**
 * The database side of a bulk import: imported patients and visits go in chunks under one import
 * session with the audit hooks off (the wizard writes summary rows instead), a session can be
 * undone, and the documents are built from validated rows and linked pending visits here.
 *
 * An absent gender stays absent: the record never claims a gender the source did not give.
 */

import type { RxCollection } from 'rxdb';
import { findLive, setAuditSuppressed, type PatientDoc, type VisitDoc } from '../../db';
import { logInfo } from '../log';
import { MIN_BIRTH_YEAR, type ValidatedPatient } from './rows';
import type { PendingVisit } from './pendingVisits';
import { yieldToEventLoop } from './slices';

export const ACTIVE_IMPORT_SESSION_KEY = 'morvid_active_import_session';
export const INSERT_CHUNK_ROWS = 500;

export interface ChunkedInsertOptions {
  chunkSize?: number;
  onProgress?: (done: number, total: number) => void;
  signal?: AbortSignal;
  importSessionId?: string;
  suppressAudit?: boolean;
}

export interface InsertFailure {
  id: string;
  name: string;
  error: string;
}

export interface GroupedInsertErrors {
  [errorType: string]: { count: number; examples: string[] };
}

export interface ChunkedInsertResult {
  successCount: number;
  errors: string[];
  detailedErrors: InsertFailure[];
  groupedErrors: GroupedInsertErrors;
  cancelled: boolean;
  totalCount: number;
}

const SHOWN_FIELDS = new Set(['searchTokens', 'phoneLastFour', 'fullName', 'fatherName', 'motherName', 'phone', 'clinicId', 'id', '_deleted', 'createdAt', 'updatedAt']);

/** The error type of a refused document: the field its message names, else "unknown". */
export function insertErrorType(message: string): string {
  const required = /must have required property '([^']+)'/.exec(message);
  const dataPath = /data\/([A-Za-z_$][\w$]*) /.exec(message);
  const field = required?.[1] ?? dataPath?.[1];
  if (!field) return 'unknown';
  return SHOWN_FIELDS.has(field) ? `import.field.${field}` : field;
}

function storage(): Storage | null {
  try {
    return typeof localStorage === 'undefined' ? null : localStorage;
  } catch {
    return null;
  }
}

function setSessionKey(id: string | null): void {
  try {
    const s = storage();
    if (!s) return;
    if (id === null) s.removeItem(ACTIVE_IMPORT_SESSION_KEY);
    else s.setItem(ACTIVE_IMPORT_SESSION_KEY, id);
  } catch {
    // Storage refusals only lose the marker of a running import.
  }
}

function errorText(err: unknown): string {
  return err instanceof Error ? err.message : typeof err === 'string' ? err : JSON.stringify(err);
}


export async function chunkedInsert<T extends { id: string }>(
  collection: RxCollection<T>,
  docs: readonly T[],
  options: ChunkedInsertOptions = {},
): Promise<ChunkedInsertResult> {
  const chunkSize = Math.max(1, options.chunkSize ?? INSERT_CHUNK_ROWS);
  const total = docs.length;
  const failures: InsertFailure[] = [];
  let successCount = 0;
  let cancelled = false;
  if (options.importSessionId) setSessionKey(options.importSessionId);
  if (options.suppressAudit) setAuditSuppressed(true);
  try {
    for (let start = 0; start < total; start += chunkSize) {
      if (options.signal?.aborted) {
        cancelled = true;
        break;
      }
      const session = options.importSessionId;
      const slice = docs.slice(start, start + chunkSize).map((doc) => (session && (doc as { importSessionId?: unknown }).importSessionId !== session ? { ...doc, importSessionId: session } : doc));
      const nameOf = (doc: T) => String((doc as { fullName?: unknown }).fullName || doc.id);
      try {
        const result = await collection.bulkInsert(slice);
        successCount += result.success.length;
        const byId = result.error.length > 0 ? new Map(slice.map((d) => [d.id, d])) : null;
        for (const error of result.error) {
          const doc = byId?.get(String(error.documentId));
          failures.push({ id: String(error.documentId), name: doc ? nameOf(doc) : String(error.documentId), error: errorText(error) });
        }
      } catch (err) {
        for (const doc of slice) failures.push({ id: doc.id, name: nameOf(doc), error: errorText(err) });
      }
      options.onProgress?.(successCount + failures.length, total);
      await yieldToEventLoop();
    }
  } finally {
    if (options.suppressAudit) setAuditSuppressed(false);
    setSessionKey(null);
  }
  const groupedErrors: GroupedInsertErrors = Object.create(null) as GroupedInsertErrors;
  for (const failure of failures) {
    const type = insertErrorType(failure.error);
    const group = (groupedErrors[type] ??= { count: 0, examples: [] });
    group.count++;
    if (group.examples.length < 3) group.examples.push(failure.name);
  }
  logInfo({
    context: 'chunked-insert',
    action: cancelled ? 'cancelled' : 'complete',
    total,
    successCount,
    errorCount: failures.length,
    chunkSize,
    importSessionId: options.importSessionId ?? null,
  });
  return {
    successCount,
    errors: failures.map((f) => `${f.name}: ${f.error}`),
    detailedErrors: failures,
    groupedErrors,
    cancelled,
    totalCount: total,
  };
}

/** Soft-deletes every live patient of one import session; returns how many. */
export async function revertImportSession(collection: RxCollection<PatientDoc>, importSessionId: string): Promise<number> {
  const docs = await findLive(collection, { selector: { importSessionId } }).exec();
  const t = Date.now();
  for (const doc of docs) await doc.incrementalPatch({ _deleted: true, deletedAt: t, updatedAt: t });
  logInfo({ context: 'chunked-insert', action: 'revert-session', sessionId: importSessionId, revertedCount: docs.length });
  return docs.length;
}

export function buildPatientDoc(patient: ValidatedPatient, importSessionId: string, clinicId: string, now: number = Date.now()): PatientDoc {
  const doc: PatientDoc = {
    id: crypto.randomUUID(),
    fullName: patient.fullName,
    fatherName: patient.fatherName ?? '',
    motherName: patient.motherName ?? '',
    phone: patient.phone ?? '',
    address: patient.address ?? '',
    nationalId: patient.nationalId ?? '',
    bloodType: patient.bloodType ?? '',
    notes: patient.notes ?? '',
    chronicConditions: [],
    allergies: [],
    clinicFileNumber: patient.clinicFileNumber ?? '',
    importBatchId: null,
    importSessionId,
    clinicId,
    searchTokens: patient.searchTokens,
    phoneLastFour: patient.phoneLastFour,
    dedupKeyHash: patient.dedupKeyHash ?? '',
    _deleted: false,
    deletedAt: null,
    createdAt: now,
    updatedAt: now,
  };
  if (Number.isFinite(patient.yearOfBirth) && patient.yearOfBirth >= MIN_BIRTH_YEAR) doc.yearOfBirth = patient.yearOfBirth;
  if (patient.gender) doc.gender = patient.gender;
  return doc;
}

/** A visit document for a linked pending visit; visits without a date take the commit's start. */
export function buildVisitDoc(visit: PendingVisit, patientId: string, clinicId: string, commitStart: number): VisitDoc {
  return {
    id: crypto.randomUUID(),
    patientId,
    clinicId,
    visitDate: visit.visitDate ?? commitStart,
    visitType: 'initial',
    doctorNotes: visit.notes ?? '',
    diagnosis: visit.diagnosis ?? '',
    treatment: visit.treatment ?? '',
    medications: [],
    paymentAmount: 0,
    followUpDate: null,
    _deleted: false,
    deletedAt: null,
    createdAt: commitStart,
    updatedAt: commitStart,
  };
}
