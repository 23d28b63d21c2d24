/**
 * What an import file may be: its type from the name, and the size and row caps of every format
 * (a file above them is refused with a clear error before it can exhaust the page's memory).
 */

export type ImportFileType = 'xlsx' | 'xls' | 'csv' | 'mdb' | 'accdb';

export const IMPORT_FILE_ACCEPT = '.xlsx,.xls,.csv,.mdb,.accdb';
const MIB = 1024 * 1024;

export const IMPORT_SIZE_CAPS: Readonly<Record<ImportFileType, number>> = {
  xlsx: 50 * MIB,
  xls: 50 * MIB,
  csv: 100 * MIB,
  mdb: 200 * MIB,
  accdb: 200 * MIB,
};

/** Rows one import reads from any file or table. */
export const MAX_IMPORT_ROWS = 500_000;

export function importFileType(fileName: string): ImportFileType {
  const dot = fileName.lastIndexOf('.');
  const ext = dot >= 0 ? fileName.slice(dot + 1).toLowerCase() : '';
  return ext === 'xlsx' || ext === 'xls' || ext === 'mdb' || ext === 'accdb' ? ext : 'csv';
}

export function isAccessType(type: ImportFileType): type is 'mdb' | 'accdb' {
  return type === 'mdb' || type === 'accdb';
}

export type ImportFileErrorCode = 'file_too_large' | 'too_many_rows' | 'forbidden_header' | 'unreadable';

/** A refused or unreadable import file; its message starts with the code. */
export class ImportFileError extends Error {
  constructor(readonly code: ImportFileErrorCode, detail: string) {
    super(`${code}: ${detail}`);
    this.name = 'ImportFileError';
  }
}

export function assertFileSize(type: ImportFileType, byteLength: number): void {
  const cap = IMPORT_SIZE_CAPS[type];
  if (byteLength > cap) throw new ImportFileError('file_too_large', `${byteLength} bytes, at most ${cap} for ${type}`);
}

export function tooManyRows(): ImportFileError {
  return new ImportFileError('too_many_rows', `more than ${MAX_IMPORT_ROWS} rows`);
}
