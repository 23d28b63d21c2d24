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

export type ImportFileErrorCode = 'file_too_large' | 'too_many_rows' | 'forbidden_header' | 'unreadable' | 'inflated_too_large' | 'mixed_encoding';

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

/**
 * The message key (and its values) that tells the user why a file was refused, from the error of a
 * reader on the page or of the worker ("parse_failed: " and the reader's error): the row cap, the
 * size caps and the encoding are named as such; anything else is the given fallback.
 */
export function importErrorToast(message: string, fallback: string): { key: string; values?: Record<string, unknown> } {
  const text = message.startsWith('parse_failed: ') ? message.slice('parse_failed: '.length) : message;
  const code = text.slice(0, text.indexOf(':'));
  switch (code) {
    case 'file_too_large':
      return { key: 'import.error.fileTooLarge' };
    case 'too_many_rows':
      return { key: 'import.error.tooManyRows', values: { max: MAX_IMPORT_ROWS } };
    case 'inflated_too_large':
      return { key: 'import.error.inflatedTooLarge' };
    case 'mixed_encoding':
      return { key: 'import.error.mixedEncoding' };
    case 'forbidden_header':
      return { key: 'import.error.forbiddenHeader' };
    default:
      return { key: fallback };
  }
}
