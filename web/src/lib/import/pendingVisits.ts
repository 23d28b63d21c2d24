/**
 * Visits from an Access visit table: built from the mapped columns, linked to the patients created
 * from their source rows, and checked before insertion.
 */

import { toAsciiDigits } from '../normalize';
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
}

export interface VisitError {
  row: number;
  field: string;
  message: string;
}

const DAY_MS = 24 * 60 * 60 * 1000;

export function parseVisitDate(value: unknown): number | undefined {
  if (value instanceof Date) {
    const t = value.getTime();
    return Number.isNaN(t) ? undefined : t;
  }
  if (typeof value === 'number') return Number.isFinite(value) ? value : undefined;
  if (typeof value !== 'string') return undefined;
  const text = toAsciiDigits(value).trim();
  if (text === '') return undefined;
  if (/^\d{10,}$/.test(text)) return Number(text);
  const t = new Date(text).getTime();
  return Number.isNaN(t) ? undefined : t;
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
        const t = parseVisitDate(cell);
        if (t !== undefined) visit.visitDate = t;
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
    if (visit.visitDate !== undefined && visit.visitDate > now + DAY_MS) errors.push({ row, field: 'visitDate', message: 'Visit date is in the future' });
    if (visit.visitDate !== undefined && visit.visitDate < earliest) errors.push({ row, field: 'visitDate', message: 'Visit date is before 1900' });
    if (errors.length === before) valid.push(visit);
  });
  return { valid, errors };
}
