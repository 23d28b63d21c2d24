/**
 * Access databases (mdb, accdb): the list of normal tables with their row counts and columns, and
 * every row of one table with legacy Windows-1256 text repaired. Run in the import worker for the
 * import itself, and on the page for the table list.
 */

import './nodeGlobals';
import { Buffer } from 'buffer';
import MDBReader from 'mdb-reader';
import { logInfo, logWarn } from '../log';
import { MAX_IMPORT_ROWS, tooManyRows } from './fileLimits';
import { formatImportDate, importDateFromUtcFields } from './dates';
import { legacyColumns, repairLegacyValue } from './legacyText';
import { assertSafeHeaders, safeRecord, type SourceRow } from './safeRecord';

export type AccessFormat = 'mdb' | 'accdb';

export interface AccessTableInfo {
  name: string;
  rowCount: number;
  columns: { name: string; type: string }[];
}

export interface AccessFileInfo {
  tables: AccessTableInfo[];
  format: AccessFormat;
}

/** "mdb" when bytes 4 to 23 read "Standard Jet DB", otherwise "accdb". */
export function detectAccessFormat(bytes: Uint8Array): AccessFormat {
  let text = '';
  for (let i = 4; i < Math.min(24, bytes.length); i++) text += String.fromCharCode(bytes[i]);
  return text.includes('Standard Jet DB') ? 'mdb' : 'accdb';
}

function bytesOf(buffer: ArrayBuffer | Uint8Array): Uint8Array {
  return buffer instanceof Uint8Array ? buffer : new Uint8Array(buffer);
}

function reasonOf(err: unknown): string {
  return err instanceof Error ? err.message : String(err);
}

function openReader(bytes: Uint8Array): MDBReader {
  try {
    return new MDBReader(Buffer.from(bytes.buffer, bytes.byteOffset, bytes.byteLength));
  } catch (err) {
    logWarn({ context: 'mdb-parser', action: 'parseAccessBuffer', error: reasonOf(err), bufferSize: bytes.byteLength });
    throw new Error(`Failed to parse Access file: ${reasonOf(err)}`);
  }
}

export function parseAccessBuffer(buffer: ArrayBuffer | Uint8Array): AccessFileInfo {
  const bytes = bytesOf(buffer);
  const reader = openReader(bytes);
  const format = detectAccessFormat(bytes);
  let tables: AccessTableInfo[];
  try {
    tables = reader.getTableNames({ normalTables: true, systemTables: false, linkedTables: false }).map((name) => {
      const table = reader.getTable(name);
      return { name, rowCount: table.rowCount, columns: table.getColumns().map((c) => ({ name: c.name, type: c.type })) };
    });
  } catch (err) {
    logWarn({ context: 'mdb-parser', action: 'parseAccessBuffer', error: reasonOf(err), bufferSize: bytes.byteLength });
    throw new Error(`Failed to parse Access file: ${reasonOf(err)}`);
  }
  logInfo({ context: 'mdb-parser', action: 'parseAccessBuffer', format, tableCount: tables.length, tableNames: tables.map((t) => t.name) });
  return { tables, format };
}

/**
 * A cell as the import sees it. Date cells hold the file's wall clock in the Date's UTC fields; they
 * become the date's text (yyyy-mm-dd, with the time when there is one), the same in every zone.
 */
export function accessCellValue(value: unknown): unknown {
  if (value instanceof Uint8Array) return ''; // OLE objects and binary columns carry no patient text
  if (typeof value === 'bigint') return value.toString();
  if (value instanceof Date) {
    const date = importDateFromUtcFields(value);
    return date ? formatImportDate(date) : '';
  }
  return value;
}

export function getAccessTableData(buffer: ArrayBuffer | Uint8Array, tableName: string): SourceRow[] {
  const bytes = bytesOf(buffer);
  const reader = openReader(bytes);
  let table;
  try {
    table = reader.getTable(tableName);
  } catch (err) {
    throw new Error(`Table "${tableName}" not found: ${reasonOf(err)}`);
  }
  const columns = table.getColumnNames();
  assertSafeHeaders(columns);
  if (table.rowCount > MAX_IMPORT_ROWS) throw tooManyRows();
  let raw: Record<string, unknown>[];
  try {
    raw = table.getData();
  } catch (err) {
    throw new Error(`Failed to parse Access file: ${reasonOf(err)}`);
  }
  // Judged column by column: a table may mix Arabic names stored in the old code page with notes in English.
  const legacy = legacyColumns(raw, columns);
  const encoding = legacy.size > 0 ? 'windows-1256' : 'utf-8';
  const rows = raw.map((record) => {
    const row = safeRecord<unknown>();
    for (const column of columns) {
      const value = accessCellValue(record[column]);
      row[column] = legacy.has(column) && typeof value === 'string' ? repairLegacyValue(value) : value;
    }
    return row;
  });
  logInfo({ context: 'mdb-parser', action: 'getAccessTableData', tableName, rowCount: rows.length, encoding, legacyColumns: legacy.size, sampleSize: Math.min(10, rows.length), columns: 'all' });
  return rows;
}

export function parseAccessFileForImport(buffer: ArrayBuffer | Uint8Array, tableName: string): SourceRow[] {
  logInfo({ context: 'import', action: 'parseAccessFileForImport', tableName });
  return getAccessTableData(buffer, tableName);
}
