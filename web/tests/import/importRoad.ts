// The import's own road for rows already read, shared by the tests that import into an empty
// clinic: an encrypted clinic database in memory, the mapping the headers give, validation, the
// visits' link to their patients, and the commit; and the records read back field by field.
import { expect } from 'vitest';
import { createClinicDatabase } from '../../src/db/database';
import { attachAuditMiddleware, ensureAuditClientId, type ClinicDatabase, type PatientDoc, type VisitDoc } from '../../src/db';
import { computeDerivedPatientFields } from '../../src/lib/dedup/blindIndex';
import { exportClinic, type ExportFormat } from '../../src/lib/export/exportClinic';
import type { VisitColumnMapping } from '../../src/lib/import/accessTables';
import { commitImport } from '../../src/lib/import/commit';
import { autoMapColumns } from '../../src/lib/import/mapping';
import { buildPendingVisits } from '../../src/lib/import/pendingVisits';
import { runRowPipeline } from '../../src/lib/import/profiles/sourceRows';
import type { ValidatedPatient } from '../../src/lib/import/rows';
import type { SourceRow } from '../../src/lib/import/safeRecord';
import { chooseVisitLink, collapsePatientRows, hasVisitContent, keyVisits, mapVisitTable, patientLinkKeys, rowsOwnLink, visitColumnsOfRows, withoutVisitColumns, type VisitLink } from '../../src/lib/import/visitLinks';
import { memoryStorage, PASSWORD } from '../db/helpers';

export const CLINIC = 'clinic-001';
let seq = 0;

/** Local storage for the code that keeps its settings there (a plain map). */
export function stubLocalStorage(): void {
  const store = new Map<string, string>();
  Object.assign(globalThis, { localStorage: { getItem: (k: string) => store.get(k) ?? null, setItem: (k: string, v: string) => void store.set(k, v), removeItem: (k: string) => void store.delete(k) } });
}

export async function openClinicDb(): Promise<ClinicDatabase> {
  const db = await createClinicDatabase(PASSWORD, { name: `importroad${++seq}`, baseStorage: memoryStorage(), multiInstance: false });
  await ensureAuditClientId(db);
  attachAuditMiddleware(db);
  return db;
}

type PatientFields = Pick<PatientDoc, 'fullName' | 'fatherName' | 'motherName' | 'phone' | 'yearOfBirth' | 'address' | 'nationalId' | 'bloodType' | 'notes' | 'clinicFileNumber'> & Partial<Pick<PatientDoc, 'gender'>>;
type VisitFields = Pick<VisitDoc, 'visitDate' | 'diagnosis' | 'treatment' | 'doctorNotes'>;

/** The i-th patient of a sample clinic with these fields ("p-0007"). */
export function clinicPatient(i: number, fields: PatientFields) {
  return {
    id: `p-${String(i).padStart(4, '0')}`,
    ...fields,
    chronicConditions: [],
    allergies: [],
    importSessionId: '',
    dedupKeyHash: '',
    _deleted: false,
    deletedAt: null,
    createdAt: 1_700_000_000_000 + i,
    updatedAt: 1_700_000_000_000 + i,
    clinicId: CLINIC,
  };
}

export type StoredPatient = ReturnType<typeof clinicPatient>;

/** A visit of a sample clinic's patient with these fields. */
export function clinicVisit(id: string, patientId: string, fields: VisitFields): VisitDoc {
  return {
    id,
    patientId,
    clinicId: CLINIC,
    visitType: 'initial',
    ...fields,
    medications: [],
    paymentAmount: 0,
    followUpDate: null,
    _deleted: false,
    deletedAt: null,
    createdAt: 1_700_000_000_000,
    updatedAt: 1_700_000_000_000,
  };
}

/** Patients (their derived fields computed, as the app stores them) and visits written into a clinic. */
export async function seedClinic(db: ClinicDatabase, patients: readonly StoredPatient[], visits: readonly VisitDoc[]): Promise<void> {
  const docs = [];
  for (const p of patients) docs.push({ ...(await computeDerivedPatientFields(p as never, null)), ...p });
  if (docs.length > 0) await db.patients.bulkInsert(docs as never);
  if (visits.length > 0) await db.visits.bulkInsert(visits as never);
}

/** The clinic's export, as an administrator saves it. */
export async function exportClinicBytes(db: ClinicDatabase, format: ExportFormat, options: { isAdmin?: boolean; visitQueryLimit?: number } = {}): Promise<Uint8Array> {
  const parts: Uint8Array[] = [];
  await exportClinic({ db, format, sink: { write: async (b) => void parts.push(b.slice()) }, userId: 'admin-1', clinicId: CLINIC, isAdmin: options.isAdmin ?? true, rightToLeft: true, visitQueryLimit: options.visitQueryLimit, now: 1 });
  return Buffer.concat(parts);
}

type AutoMapping = ReturnType<typeof autoMapColumns>;
export interface VisitSide {
  rows: SourceRow[];
  link: VisitLink | null;
  mappings: VisitColumnMapping[];
  /** One row per visit, the patient's columns repeated (the rows are the visit table too). */
  inRows: boolean;
}

/** A visits sheet (or second file) beside the patient rows, linked as the wizard links it. */
export function visitSheet(patientHeaders: string[], patientRows: SourceRow[], visits: { headers: string[]; rows: SourceRow[] }) {
  return (auto: AutoMapping): VisitSide => {
    const mappings = mapVisitTable(patientHeaders, visits.headers);
    const link = chooseVisitLink({ patientHeaders, patientRows, ...auto, visitHeaders: visits.headers, visitRows: visits.rows, visitMappings: mappings });
    return { rows: visits.rows, link, mappings, inRows: false };
  };
}

/** The patient rows are their own visits (a CSV export: one row per visit). */
export function visitsInRows(headers: string[], rows: SourceRow[]) {
  return (auto: AutoMapping): VisitSide => ({ rows, link: rowsOwnLink(headers, auto.mapping, auto.transforms), mappings: visitColumnsOfRows(headers, auto.mapping), inRows: true });
}

/** Mapping, validation (every row valid), the visit link and the commit, as the wizard runs them. */
export async function importRows(db: ClinicDatabase, patientHeaders: string[], patientRows: SourceRow[], visitSideOf: (mapping: AutoMapping) => VisitSide): Promise<void> {
  const detected = autoMapColumns(patientHeaders);
  expect(detected.transforms).toEqual([]);
  const visitSide = visitSideOf(detected);
  const auto = visitSide.inRows ? { ...detected, mapping: withoutVisitColumns(detected.mapping, visitSide.mappings) } : detected;
  const rows = visitSide.inRows && visitSide.link ? collapsePatientRows(patientRows, visitSide.link) : patientRows;
  const keys = visitSide.link ? patientLinkKeys(rows, visitSide.link) : [];
  const valid: ValidatedPatient[] = [];
  const sourceIdOfRow: string[] = [];
  rows.forEach((r, i) => {
    const outcome = runRowPipeline(r as never, auto.mapping, auto.transforms, i + 1);
    expect(outcome.kind, JSON.stringify(outcome)).toBe('valid');
    if (outcome.kind === 'valid') {
      valid.push(outcome.patient);
      sourceIdOfRow.push(keys[i]);
    }
  });
  const keyed = keyVisits(buildPendingVisits(visitSide.rows, visitSide.mappings), visitSide.rows, visitSide.link!);
  const pending = visitSide.inRows ? keyed.filter(hasVisitContent) : keyed;
  const result = await commitImport({ db, userId: 'admin-1', clinicId: CLINIC, valid, decisions: [], hmacKey: null, deviceCount: () => 0, visits: { pending, sourceIdOfRow } });
  expect(result.unlinkedVisits).toBe(0);
}

export const PATIENT_FIELDS = ['fullName', 'fatherName', 'motherName', 'phone', 'yearOfBirth', 'gender', 'address', 'nationalId', 'bloodType', 'notes', 'clinicFileNumber'] as const;

/** The live patients (their fields, sorted by name) and visits (patient's name, date, texts) of a clinic. */
export async function records(db: ClinicDatabase) {
  const patients = (await db.patients.find({ selector: { _deleted: false } }).exec()).map((d) => d.toJSON() as PatientDoc);
  const visits = (await db.visits.find({ selector: { _deleted: false } }).exec()).map((d) => d.toJSON() as VisitDoc);
  const nameOf = new Map(patients.map((p) => [p.id, p.fullName]));
  const people = patients.map((p) => Object.fromEntries(PATIENT_FIELDS.map((f) => [f, p[f] ?? (f === 'gender' ? undefined : '')]))).sort((a, b) => String(a.fullName).localeCompare(String(b.fullName)));
  const seen = visits.map((v) => [nameOf.get(v.patientId), v.visitDate, v.diagnosis ?? '', v.treatment ?? '', v.doctorNotes ?? ''].join('|')).sort();
  return { people, seen };
}
