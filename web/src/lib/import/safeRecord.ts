/**
 * Rows read from import files are keyed by the file's own header texts. A header such as
 * "__proto__" or "constructor" must never become an object member (it would reach the prototype
 * of every later object), so rows are null-prototype records built here, and a file that names
 * such a column is refused with a clear error before any row is built.
 */

/** One row of a source file: column header text to cell value. */
export type SourceRow = Record<string, unknown>;

export const FORBIDDEN_KEYS: ReadonlySet<string> = new Set(['__proto__', 'constructor', 'prototype']);

export class ForbiddenHeaderError extends Error {
  constructor(readonly header: string) {
    super(`forbidden column name "${header}"`);
    this.name = 'ForbiddenHeaderError';
  }
}

/**
 * Records made by this constructor inherit from an empty object that itself has no prototype, so
 * no member of Object.prototype (nor the "__proto__" accessor) is ever reached through them, and
 * unlike `Object.create(null)` (kept as a slow hash table by the JavaScript engine) rows of one file
 * share one fast shape: an import of 100,000 rows builds several records per row.
 */
const EmptyRecord = function EmptyRecord(this: object) {} as unknown as new () => Record<string, never>;
EmptyRecord.prototype = Object.create(null) as object;
Object.freeze(EmptyRecord.prototype);

/** An empty record that reaches no prototype member. */
export function safeRecord<T>(): Record<string, T> {
  return new EmptyRecord() as Record<string, T>;
}

/** A copy of a record as a safe record (own enumerable members only). */
export function safeCopy<T extends object>(record: T): T {
  return Object.assign(safeRecord<unknown>(), record) as T;
}

export function assertSafeHeaders(headers: readonly string[]): void {
  for (const header of headers) if (FORBIDDEN_KEYS.has(header.trim())) throw new ForbiddenHeaderError(header);
}

/** Builds one row from a header list and the cells of a line (missing cells stay absent). */
export function rowFromCells(headers: readonly string[], cells: readonly unknown[]): SourceRow {
  const row = safeRecord<unknown>();
  for (let i = 0; i < headers.length; i++) if (i < cells.length) row[headers[i]] = cells[i];
  return row;
}

/** A copy of an untrusted object (parsed JSON, a reader's row) as a null-prototype row. */
export function toSafeRow(value: unknown): SourceRow {
  const row = safeRecord<unknown>();
  if (value === null || typeof value !== 'object') return row;
  for (const key of Object.keys(value)) {
    if (FORBIDDEN_KEYS.has(key.trim())) throw new ForbiddenHeaderError(key);
    row[key] = (value as Record<string, unknown>)[key];
  }
  return row;
}

/**
 * `toSafeRow` without the copy, for rows the caller owns outright (those of its own JSON.parse): a
 * plain object is given the safe prototype in place, then its keys are checked.
 */
export function adoptSafeRow(value: unknown): SourceRow {
  if (value === null || typeof value !== 'object' || Array.isArray(value) || Object.getPrototypeOf(value) !== Object.prototype) return toSafeRow(value);
  Object.setPrototypeOf(value, EmptyRecord.prototype);
  // Only own members are listed now that no prototype member can be reached.
  for (const key in value) if (FORBIDDEN_KEYS.has(key.trim())) throw new ForbiddenHeaderError(key);
  return value as SourceRow;
}

/** The own entries of a record, whatever its prototype. */
export function ownEntries<T>(record: Record<string, T>): [string, T][] {
  return Object.keys(record).map((key) => [key, record[key]]);
}
