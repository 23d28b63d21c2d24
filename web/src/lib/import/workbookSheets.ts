/**
 * The sheets of a workbook for the wizard: each sheet's name, row count, header and first rows
 * (the mapping step's preview, the table choice of a workbook with a patients and a visits sheet),
 * and all the rows of one sheet when the page needs them (visits, or patients repeated one row per
 * visit). Run in the workbook-sheets worker; the page never parses a workbook itself.
 */

import type { ImportFileType } from './fileLimits';
import { assertSafeHeaders, rowFromCells, type SourceRow } from './safeRecord';
import { openWorkbook, readWorkbookRows, sheetLines, workbookSheet, type WorkbookRows } from './spreadsheetReader';
import { SAMPLE_ROW_COUNT } from './mappingStep';
import * as XLSX from '@e965/xlsx';

export interface SheetSummary {
  name: string;
  /** The workbook's first sheet (the one the import worker reads). */
  first: boolean;
  /** Lines below the header in the sheet's range (blank lines included). */
  rowCount: number;
  headers: string[];
  /** The first rows (blank lines left out). */
  sample: SourceRow[];
}


/** The rows below the header (sheetLines has left the blank ones out). */
function rowsOf(lines: readonly string[][]): SourceRow[] {
  const headers = lines[0] ?? [];
  return lines.slice(1).map((line) => rowFromCells(headers, line));
}

function rangeRows(ref: string | undefined): number {
  if (!ref) return 0;
  const range = XLSX.utils.decode_range(ref);
  return Math.max(0, range.e.r - range.s.r);
}

/** Every sheet that has a header row, in the workbook's order. */
export function describeWorkbook(buffer: ArrayBuffer, fileType: ImportFileType, sampleRows: number = SAMPLE_ROW_COUNT): SheetSummary[] {
  const workbook = openWorkbook(buffer, fileType, sampleRows + 1);
  const out: SheetSummary[] = [];
  for (const [index, name] of workbook.SheetNames.entries()) {
    const read = workbookSheet(workbook, name);
    if (!read) continue;
    const { sheet } = read;
    const lines = sheetLines(read);
    const headers = lines[0] ?? [];
    if (headers.every((h) => h.trim() === '')) continue;
    assertSafeHeaders(headers);
    const full = (sheet as { '!fullref'?: string })['!fullref'] ?? sheet['!ref'];
    out.push({ name, first: index === 0, rowCount: rangeRows(full), headers, sample: rowsOf(lines) });
  }
  return out;
}

/**
 * Every row of the named sheet, with the blank rows left out counted; a blank name reads the first
 * sheet (a workbook of one table).
 */
export function readSheet(buffer: ArrayBuffer, fileType: ImportFileType, sheetName: string): WorkbookRows {
  return readWorkbookRows(buffer, fileType, sheetName === '' ? undefined : sheetName);
}

// ---- The worker's messages ----

export type WorkbookSheetsRequest =
  | { id: number; type: 'describe'; buffer: ArrayBuffer; fileType: ImportFileType }
  | { id: number; type: 'rows'; buffer: ArrayBuffer; fileType: ImportFileType; sheet: string };

export type WorkbookSheetsReply =
  | { id: number; ok: true; sheets: SheetSummary[] }
  | ({ id: number; ok: true } & WorkbookRows)
  | { id: number; ok: false; error: string };

export function answerWorkbookSheets(request: WorkbookSheetsRequest): WorkbookSheetsReply {
  try {
    if (request.type === 'describe') return { id: request.id, ok: true, sheets: describeWorkbook(request.buffer, request.fileType) };
    const { headers, rows, emptyRowsSkipped } = readSheet(request.buffer, request.fileType, request.sheet);
    // Rows cross to the page as plain objects; the page adopts them as safe rows again.
    return { id: request.id, ok: true, headers, rows: rows.map((r) => ({ ...r })), emptyRowsSkipped };
  } catch (err) {
    return { id: request.id, ok: false, error: err instanceof Error ? err.message : String(err) };
  }
}
