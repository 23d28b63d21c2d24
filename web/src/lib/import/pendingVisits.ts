/**
 * Visits from an Access visit table: built from the mapped columns, linked to the patients created
 * from their source rows, and checked before insertion.
 */

import { ACCEPTED_DATE_FORMS, readImportDateCell } from './dates';
import { logInfo } from '../log';
import type { SourceRow } from './safeRecord';
import type { VisitColumnMapping } from './accessTables';

export interface PendingVisit {
  patientId: string;
  sourcePatientId: string;
  diagnosis?: string;
  treatment?: string;
  notes?: string;
  doctorName?: string;
  visitDate?: number;
  /** The cell's text when the visit date column held something that is not a date. */
  unreadableDate?: string;
}

export interface VisitError {
  row: number;
  field: string;
  message: string;
}

const DAY_MS = 24 * 60 * 60 * 1000;

/** The error of a visit whose date cell could not be read; the accepted forms are named in the screen's text. */
export const UNREADABLE_VISIT_DATE = `Visit date could not be read (accepted: ${ACCEPTED_DATE_FORMS})`;

/** A visit date cell as a moment (day first, or ISO: dates.ts), undefined when empty or unreadable. */
export function parseVisitDate(value: unknown): number | undefined {
  const t = readImportDateCell(value);
  return typeof t === 'number' ? t : undefined;
}

function cellText(value: unknown): string {
  if (value === undefined || value === null) return '';
  if (value instanceof Date) return value.toISOString();
  return String(value).trim();
}

export function buildPendingVisits(rows: readonly SourceRow[], mappings: readonly VisitColumnMapping[]): PendingVisit[] {
  return rows.map((row) => {
    const visit: PendingVisit = { patientId: '', sourcePatientId: '' };
    for (const { sourceColumn, targetField } of mappings) {
      const cell = row[sourceColumn];
      if (targetField === 'visitDate') {
        const t = readImportDateCell(cell);
        if (typeof t === 'number') visit.visitDate = t;
        else if (t === 'invalid') visit.unreadableDate = cellText(cell);
        continue;
      }
      const text = cellText(cell);
      if (text !== '') visit[targetField] = text;
    }
    return visit;
  });
}

export function linkVisits(pendingVisits: readonly PendingVisit[], sourceIdToPatientId: ReadonlyMap<string, string>): PendingVisit[] {
  const linked: PendingVisit[] = [];
  for (const visit of pendingVisits) {
    const patientId = sourceIdToPatientId.get(visit.sourcePatientId);
    if (patientId !== undefined) linked.push({ ...visit, patientId });
  }
  const dropped = pendingVisits.length - linked.length;
  if (dropped > 0) {
    logInfo({
      context: 'visit-import',
      message: `${dropped} visit(s) could not be linked to patients`,
      totalVisits: pendingVisits.length,
      linkedCount: linked.length,
    });
  }
  return linked;
}

export function validateVisits(pendingVisits: readonly PendingVisit[], now: number = Date.now()): { valid: PendingVisit[]; errors: VisitError[] } {
  const earliest = new Date(1900, 0, 1).getTime();
  const valid: PendingVisit[] = [];
  const errors: VisitError[] = [];
  pendingVisits.forEach((visit, i) => {
    const row = i + 1;
    const before = errors.length;
    if (!visit.sourcePatientId) errors.push({ row, field: 'sourcePatientId', message: 'Missing patient reference' });
    // Never the time of the import: a date that cannot be read keeps the visit out.
    if (visit.unreadableDate !== undefined) errors.push({ row, field: 'visitDate', message: UNREADABLE_VISIT_DATE });
    if (visit.visitDate !== undefined && visit.visitDate > now + DAY_MS) errors.push({ row, field: 'visitDate', message: 'Visit date is in the future' });
    if (visit.visitDate !== undefined && visit.visitDate < earliest) errors.push({ row, field: 'visitDate', message: 'Visit date is before 1900' });
    if (errors.length === before) valid.push(visit);
  });
  return { valid, errors };
}
