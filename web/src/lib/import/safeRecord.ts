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

/** An empty record without a prototype. */
export function safeRecord<T>(): Record<string, T> {
  return Object.create(null) as Record<string, T>;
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

/** The own entries of a record, whatever its prototype. */
export function ownEntries<T>(record: Record<string, T>): [string, T][] {
  return Object.keys(record).map((key) => [key, record[key]]);
}
