/**
 * The validation step's corrections: the errors of the rows not skipped grouped by field and
 * message, the bulk fixers of each group, and the edit of one row; a corrected row is validated
 * again and, when valid, joins the valid rows.
 */

import { toAsciiDigits } from '../../normalize';
import type { MappedRow } from '../mapping';
import { MIN_BIRTH_YEAR, normalizeImportRow, toValidatedPatient, validateRow, type InvalidRow, type ValidatedPatient } from '../rows';
import { safeCopy } from '../safeRecord';

export interface ErrorGroup {
  field: string;
  messageKey: string;
  count: number;
}

export type BulkFix =
  | { kind: 'addPrefix09' }
  | { kind: 'addPrefix963' }
  | { kind: 'clearPhone' }
  | { kind: 'clampYear' }
  | { kind: 'setValue'; value: string };

export interface FixOutcome {
  valid: ValidatedPatient[];
  /** The row number of each of `valid`, in the same order. */
  validRows: number[];
  invalid: InvalidRow[];
  fixed: number;
  remaining: number;
}

const groupKey = (field: string, messageKey: string) => `${field}\u0000${messageKey}`;

export function errorGroups(invalid: readonly InvalidRow[], skipped: ReadonlySet<number>): ErrorGroup[] {
  const groups = new Map<string, ErrorGroup>();
  for (const row of invalid) {
    if (skipped.has(row.row)) continue;
    for (const e of row.errors) {
      const key = groupKey(e.field, e.messageKey);
      const group = groups.get(key);
      if (group) group.count++;
      else groups.set(key, { field: e.field, messageKey: e.messageKey, count: 1 });
    }
  }
  return [...groups.values()];
}

const digitsOf = (text: string | undefined) => toAsciiDigits(text ?? '').replace(/[^0-9]/g, '');

/** A cell that is plainly a year: four digits, perhaps with a zero fraction ("1849", "2030.0"). */
const PLAIN_YEAR = /^\d{4}(?:\.0+)?$/;

/**
 * A year a little outside the range brought to its nearest end. Only a cell that plainly holds a
 * year is clamped: anything else (a date, eight digits, a text) is never turned into a made-up year
 * and keeps its error.
 */
function clampYear(value: string | undefined, currentYear: number): string | undefined {
  const text = toAsciiDigits(value ?? '').trim();
  if (!PLAIN_YEAR.test(text)) return value;
  return String(Math.min(currentYear, Math.max(MIN_BIRTH_YEAR, parseInt(text, 10))));
}

function applyFix(row: MappedRow, field: string, fix: BulkFix, currentYear: number): MappedRow {
  const out: MappedRow = safeCopy(row);
  const target = field as keyof MappedRow;
  switch (fix.kind) {
    case 'addPrefix09':
      out.phone = '09' + digitsOf(row.phone);
      break;
    case 'addPrefix963':
      out.phone = '+963' + digitsOf(row.phone);
      break;
    case 'clearPhone':
      out.phone = '';
      break;
    case 'clampYear':
      out.yearOfBirth = clampYear(row.yearOfBirth, currentYear);
      break;
    case 'setValue':
      out[target] = fix.value;
      break;
  }
  return out;
}

/** Validates corrected rows again: the valid ones become patients, the others keep their new errors. */
function revalidate(rows: readonly InvalidRow[], currentYear: number): { valid: ValidatedPatient[]; validRows: number[]; invalid: InvalidRow[] } {
  const valid: ValidatedPatient[] = [];
  const validRows: number[] = [];
  const invalid: InvalidRow[] = [];
  for (const row of rows) {
    const data = normalizeImportRow(row.data);
    const errors = validateRow(data, row.row, currentYear);
    if (errors.length === 0) {
      valid.push(toValidatedPatient(data, currentYear));
      validRows.push(row.row);
    } else invalid.push({ row: row.row, data, errors });
  }
  return { valid, validRows, invalid };
}

/** Applies a bulk fix to every invalid, not skipped row carrying the group's error. */
export function applyBulkFix(
  invalid: readonly InvalidRow[],
  skipped: ReadonlySet<number>,
  group: Pick<ErrorGroup, 'field' | 'messageKey'>,
  fix: BulkFix,
  currentYear: number = new Date().getFullYear(),
): FixOutcome {
  const hits = (r: InvalidRow) => !skipped.has(r.row) && r.errors.some((e) => e.field === group.field && e.messageKey === group.messageKey);
  const targets = invalid.filter(hits).map((r) => ({ ...r, data: applyFix(r.data, group.field, fix, currentYear) }));
  const again = revalidate(targets, currentYear);
  const replaced = new Map(again.invalid.map((r) => [r.row, r]));
  const next: InvalidRow[] = [];
  for (const r of invalid) {
    if (!hits(r)) next.push(r);
    else if (replaced.has(r.row)) next.push(replaced.get(r.row)!);
  }
  return { valid: again.valid, validRows: again.validRows, invalid: next, fixed: again.valid.length, remaining: again.invalid.length };
}

export const EDITABLE_FIELDS = ['fullName', 'fatherName', 'phone', 'yearOfBirth'] as const;
export type RowEdits = Partial<Record<(typeof EDITABLE_FIELDS)[number], string>>;

/** One row's edited values merged in and validated again. */
export function fixRow(row: InvalidRow, edits: RowEdits, currentYear: number = new Date().getFullYear()): { valid: ValidatedPatient } | { invalid: InvalidRow } {
  const data: MappedRow = safeCopy(row.data);
  for (const field of EDITABLE_FIELDS) if (edits[field] !== undefined) data[field] = edits[field];
  const again = revalidate([{ ...row, data }], currentYear);
  return again.valid.length > 0 ? { valid: again.valid[0] } : { invalid: again.invalid[0] };
}
