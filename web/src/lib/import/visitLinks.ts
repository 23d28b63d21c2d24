/**
 * How imported visits find their patients when the visits come from a workbook or CSV as well as
 * from an Access visit table: by a column the visits share with the patients (the clinic file
 * number when it is mapped, else the patient table's own id column, whichever the visits' values
 * actually name), or, when the visits carry no such column, by the patient's identity (name,
 * father's name, year of birth) read from the patient columns the visit rows repeat. A file with one
 * row per visit and the patient's columns repeated is split here into one row per patient.
 */

import { normalizeArabic } from '../normalize';
import { autoMapVisitColumns, detectVisitLinkColumn, patientIdColumn, type VisitColumnMapping } from './accessTables';
import { applyMapping, autoMapColumns, cellText, type ColumnMapping, type ImportTransform } from './mapping';
import type { PendingVisit } from './pendingVisits';
import type { SourceRow } from './safeRecord';

export type VisitLink =
  | { kind: 'column'; patientColumn: string; visitColumn: string }
  | { kind: 'identity'; patient: { mapping: ColumnMapping; transforms: ImportTransform[] }; visit: { mapping: ColumnMapping; transforms: ImportTransform[] } };

/** Identity of a source row under a mapping: normalised name, father's name and year, or '' without a name. */
export function identityKey(row: SourceRow, mapping: ColumnMapping, transforms: readonly ImportTransform[], year: number = new Date().getFullYear()): string {
  const [mapped] = applyMapping([row], mapping, transforms, year);
  const name = normalizeArabic(mapped?.fullName ?? '').replace(/\s+/g, ' ');
  if (name === '') return '';
  const father = normalizeArabic(mapped?.fatherName ?? '').replace(/\s+/g, ' ');
  const birth = normalizeArabic(mapped?.yearOfBirth ?? '').replace(/[^0-9]/g, '');
  return `${name}\u0000${father}\u0000${birth}`;
}

const columnKey = (row: SourceRow, column: string) => (cellText(row[column]) ?? '').trim();

function rowKeys(rows: readonly SourceRow[], side: 'patient' | 'visit', link: VisitLink, year?: number): string[] {
  if (link.kind === 'column') {
    const column = side === 'patient' ? link.patientColumn : link.visitColumn;
    return rows.map((r) => columnKey(r, column));
  }
  const { mapping, transforms } = link[side];
  return rows.map((r) => identityKey(r, mapping, transforms, year));
}

export const patientLinkKeys = (rows: readonly SourceRow[], link: VisitLink, year?: number) => rowKeys(rows, 'patient', link, year);
export const visitLinkKeys = (rows: readonly SourceRow[], link: VisitLink, year?: number) => rowKeys(rows, 'visit', link, year);

export interface LinkChoiceInput {
  patientHeaders: readonly string[];
  patientRows: readonly SourceRow[];
  mapping: ColumnMapping;
  transforms: ImportTransform[];
  visitHeaders: readonly string[];
  visitRows: readonly SourceRow[];
  visitMappings: readonly VisitColumnMapping[];
}

/** The link of the visits to the patients, or null when nothing links them. */
export function chooseVisitLink(input: LinkChoiceInput): VisitLink | null {
  const visitColumn = input.visitMappings.find((m) => m.targetField === 'sourcePatientId')?.sourceColumn;
  if (visitColumn !== undefined) {
    const fileNumber = input.patientHeaders.find((h) => input.mapping[h] === 'clinicFileNumber');
    const candidates = [fileNumber, patientIdColumn(input.patientHeaders)].filter((c, i, all): c is string => c !== undefined && c !== null && all.indexOf(c) === i);
    if (candidates.length === 0) return null;
    // The column whose values the visits actually name (a clinic file number and an id may both be there).
    const named = new Set(input.visitRows.map((r) => columnKey(r, visitColumn)).filter((k) => k !== ''));
    const hits = (column: string) => input.patientRows.reduce((n, r) => n + (named.has(columnKey(r, column)) ? 1 : 0), 0);
    const best = candidates.reduce((a, b) => (hits(b) > hits(a) ? b : a));
    return { kind: 'column', patientColumn: best, visitColumn };
  }
  const visitSide = autoMapColumns(input.visitHeaders);
  const named = Object.values(visitSide.mapping).includes('fullName') || visitSide.transforms.some((t) => t.type === 'concat');
  if (!named) return null;
  return { kind: 'identity', patient: { mapping: input.mapping, transforms: input.transforms }, visit: { mapping: visitSide.mapping, transforms: visitSide.transforms } };
}

/**
 * The visit table's link column when no header names the patient's id: the one the patient mapping
 * would read as a clinic file number (a second file of visits that repeats the file number).
 */
export function fileNumberVisitColumn(visitHeaders: readonly string[]): string | null {
  const mapping = autoMapColumns([...visitHeaders]).mapping;
  return visitHeaders.find((h) => mapping[h] === 'clinicFileNumber') ?? null;
}

/**
 * The columns of a visit table (Access, a visits sheet, a second file) mapped, with the link column
 * found when no header names the patient: one whose name points at the patient table's id, else
 * the one the patient mapping would read as a clinic file number.
 */
export function mapVisitTable(patientHeaders: readonly string[], visitHeaders: readonly string[]): VisitColumnMapping[] {
  const mappings = autoMapVisitColumns(visitHeaders).mappings;
  if (mappings.some((m) => m.targetField === 'sourcePatientId')) return mappings;
  const link = detectVisitLinkColumn(patientHeaders, visitHeaders) ?? fileNumberVisitColumn(visitHeaders);
  return link ? [...mappings.filter((m) => m.sourceColumn !== link), { sourceColumn: link, targetField: 'sourcePatientId' }] : mappings;
}

/** A row of a one-row-per-visit file that holds no visit at all (a patient without visits). */
export function hasVisitContent(v: PendingVisit): boolean {
  return v.visitDate !== undefined || v.diagnosis !== undefined || v.treatment !== undefined || v.notes !== undefined;
}

/** Each pending visit names its patient by the link's key of its row ('' when the row gives none). */
export function keyVisits(pending: readonly PendingVisit[], visitRows: readonly SourceRow[], link: VisitLink, year?: number): PendingVisit[] {
  const keys = visitLinkKeys(visitRows, link, year);
  return pending.map((v, i) => ({ ...v, sourcePatientId: keys[i] ?? '' }));
}

// ---- One row per visit, the patient's columns repeated ----

/** Visit columns found among a patient file's headers: a date or a diagnosis or treatment. */
export function visitColumnsInRows(visitMappings: readonly VisitColumnMapping[]): boolean {
  return visitMappings.some((m) => m.targetField === 'visitDate' || m.targetField === 'diagnosis' || m.targetField === 'treatment');
}

/**
 * The visit columns of a file with one row per visit: columns the patient mapping leaves unmapped,
 * and those it reads as patient notes that are really a visit's diagnosis or treatment; a column
 * the patients keep as their notes stays theirs.
 */
export function visitColumnsOfRows(headers: readonly string[], mapping: ColumnMapping): VisitColumnMapping[] {
  const visitTarget = (h: string) => autoMapVisitColumns([h]).mappings[0]?.targetField;
  const candidates = headers.filter((h) => {
    const target = mapping[h] ?? null;
    if (target === null) return true;
    const asVisit = visitTarget(h);
    return target === 'notes' && (asVisit === 'diagnosis' || asVisit === 'treatment');
  });
  return autoMapVisitColumns(candidates).mappings.filter((m) => m.targetField !== 'sourcePatientId');
}

/** The patient mapping of a one-row-per-visit file: the visit columns are the visits', not the patient's. */
export function withoutVisitColumns(mapping: ColumnMapping, visitMappings: readonly VisitColumnMapping[]): ColumnMapping {
  const out: ColumnMapping = { ...mapping };
  for (const m of visitMappings) if (m.sourceColumn in out) out[m.sourceColumn] = null;
  return out;
}

/** A column that names the patient itself (a patient id, not a bare "id" that may be the visit's own). */
function patientRefColumn(headers: readonly string[]): string | undefined {
  return headers.find((h) => {
    const lower = h.toLowerCase();
    return lower.includes('patientid') || lower.includes('patient_id');
  });
}

/** The link of rows that are their own visits: a patient id column, the clinic file number, else identity. */
export function rowsOwnLink(headers: readonly string[], mapping: ColumnMapping, transforms: ImportTransform[]): VisitLink {
  const fileNumber = patientRefColumn(headers) ?? headers.find((h) => mapping[h] === 'clinicFileNumber');
  if (fileNumber !== undefined) return { kind: 'column', patientColumn: fileNumber, visitColumn: fileNumber };
  return { kind: 'identity', patient: { mapping, transforms }, visit: { mapping, transforms } };
}

/**
 * One row per patient from rows with one per visit: the first row of each patient, its blank cells
 * filled from that patient's later rows. Rows that name no patient are kept as they are (validation
 * refuses them).
 */
export function collapsePatientRows(rows: readonly SourceRow[], link: VisitLink, year?: number): SourceRow[] {
  const keys = patientLinkKeys(rows, link, year);
  const byKey = new Map<string, SourceRow>();
  const out: SourceRow[] = [];
  rows.forEach((row, i) => {
    const key = keys[i];
    if (key === '') {
      out.push(row);
      return;
    }
    const kept = byKey.get(key);
    if (!kept) {
      const copy = Object.assign(Object.create(Object.getPrototypeOf(row) as object) as SourceRow, row);
      byKey.set(key, copy);
      out.push(copy);
      return;
    }
    for (const column of Object.keys(row)) if ((cellText(kept[column]) ?? '').trim() === '' && (cellText(row[column]) ?? '').trim() !== '') kept[column] = row[column];
  });
  return out;
}
