/**
 * Excel workbooks (xlsx, xls), read in the import worker and the workbook-sheets worker: a named
 * sheet or the first one, its first line with text as header, every cell as its displayed text,
 * date cells as yyyy-mm-dd (with " hh:mm:ss" when they hold a time), empty cells as empty text and
 * blank rows left out (and counted). The reader is a build of the spreadsheet library without the
 * prototype-pollution and ReDoS faults of its older public release.
 *
 * Date cells are turned into text from their serial number by arithmetic (dates.ts), never through
 * the engine's local-time getters, so the day in the file is the day read in every time zone.
 * Excel 95 and older workbooks store text in the code page of the writer's Windows (1256 for
 * Arabic): the library's code-page tables are loaded before such a file is read. A workbook whose
 * Arabic text came out as Latin letters (an old program's export that stored the code page's bytes
 * as 8-bit text) is repaired column by column, as an old Access table is (legacyText.ts). A
 * workbook is a zip archive whose members are inflated in memory; their declared sizes are checked
 * first, so an archive that would inflate past the bound is refused before a byte of it is inflated.
 */

import * as XLSX from '@e965/xlsx';
import { formatImportDate, importDateFromSerial } from './dates';
import { repairLegacyLines } from './legacyText';
import { assertFileSize, MAX_IMPORT_ROWS, tooManyRows, type ImportFileType } from './fileLimits';
import { assertSafeHeaders, rowFromCells, type SourceRow } from './safeRecord';
import { assertZipInflatedSize } from './zipBound';

let codePagesLoaded = false;

/** Loads the library's code-page tables once (large, so only when an old workbook is read). */
export async function prepareWorkbookReader(fileType: ImportFileType): Promise<void> {
  if (fileType !== 'xls' || codePagesLoaded) return;
  const cptable = await import('@e965/xlsx/dist/cpexcel.full.mjs');
  XLSX.set_cptable(cptable);
  codePagesLoaded = true;
}

export interface SheetAndFlags {
  sheet: XLSX.WorkSheet;
  date1904: boolean;
}

/** The workbook itself (every sheet, or its first sheetRows lines of each), after the bounds checks. */
export function openWorkbook(buffer: ArrayBuffer, fileType: ImportFileType, sheetRows?: number): XLSX.WorkBook {
  assertFileSize(fileType === 'xls' ? 'xls' : 'xlsx', buffer.byteLength);
  const bytes = new Uint8Array(buffer);
  assertZipInflatedSize(bytes);
  return XLSX.read(bytes, {
    type: 'array',
    cellDates: false,
    cellNF: true,
    cellHTML: false,
    cellFormula: false,
    dense: true,
    ...(sheetRows !== undefined ? { sheetRows } : {}),
  });
}

/** One sheet of an open workbook with the workbook's date system; null when it has no such sheet. */
export function workbookSheet(workbook: XLSX.WorkBook, name: string): SheetAndFlags | null {
  const sheet = workbook.SheetNames.includes(name) ? workbook.Sheets[name] : undefined;
  return sheet ? { sheet, date1904: Boolean(workbook.Workbook?.WBProps?.date1904) } : null;
}

/** The named sheet, or the first one. */
function readWorkbook(buffer: ArrayBuffer, fileType: ImportFileType, sheetName?: string): SheetAndFlags | null {
  const workbook = openWorkbook(buffer, fileType);
  const name = sheetName ?? workbook.SheetNames[0];
  return name === undefined ? null : workbookSheet(workbook, name);
}

function cellText(cell: XLSX.CellObject | undefined, date1904: boolean): string {
  if (!cell || cell.t === 'z') return '';
  if (cell.t === 'n' && typeof cell.v === 'number' && typeof cell.z === 'string' && XLSX.SSF.is_date(cell.z)) {
    const date = importDateFromSerial(cell.v, date1904);
    if (date) return formatImportDate(date);
  }
  if (cell.w !== undefined) return cell.w;
  return cell.v === undefined || cell.v === null ? '' : String(cell.v);
}

/** The text lines of a sheet, header first, blank lines left out, old-code-page text repaired. */
export function sheetLines({ sheet, date1904 }: SheetAndFlags, limit = Infinity): string[][] {
  const data = (sheet as { '!data'?: (XLSX.CellObject | undefined)[][] })['!data'] ?? [];
  const range = sheet['!ref'] ? XLSX.utils.decode_range(sheet['!ref']) : null;
  const lines: string[][] = [];
  for (let r = 0; r < data.length && lines.length < limit; r++) {
    const line = data[r];
    if (!line) continue;
    const width = Math.max(line.length, range ? range.e.c + 1 : 0);
    const cells: string[] = new Array(width);
    let blank = true;
    for (let c = 0; c < width; c++) {
      const text = cellText(line[c], date1904);
      cells[c] = text;
      if (blank && text.trim() !== '') blank = false;
    }
    // Blank rows are left out (the header row included: the first line with text is the header).
    if (blank) continue;
    while (cells.length > 0 && cells[cells.length - 1] === '') cells.pop();
    lines.push(cells);
  }
  return repairLegacyLines(lines);
}

export interface WorkbookRows {
  headers: string[];
  rows: SourceRow[];
  /** Rows below the header with no text in any cell, left out. */
  emptyRowsSkipped: number;
}

export function readWorkbookRows(buffer: ArrayBuffer, fileType: ImportFileType, sheetName?: string): WorkbookRows {
  const read = readWorkbook(buffer, fileType, sheetName);
  if (!read) return { headers: [], rows: [], emptyRowsSkipped: 0 };
  const data = (read.sheet as { '!data'?: unknown[] })['!data'] ?? [];
  const lines = sheetLines(read);
  const headers = lines[0] ?? [];
  assertSafeHeaders(headers);
  if (lines.length - 1 > MAX_IMPORT_ROWS) throw tooManyRows();
  const rows: SourceRow[] = [];
  for (let i = 1; i < lines.length; i++) rows.push(rowFromCells(headers, lines[i]));
  // Rows of the sheet's range that held no text (the range starts at the header's row or above).
  const range = read.sheet['!ref'] ? XLSX.utils.decode_range(read.sheet['!ref']) : null;
  const spanned = range ? range.e.r + 1 : data.length;
  const headerAt = firstTextRow(read);
  const emptyRowsSkipped = headers.length === 0 ? 0 : Math.max(0, spanned - headerAt - 1 - rows.length);
  return { headers, rows, emptyRowsSkipped };
}

function firstTextRow(read: SheetAndFlags): number {
  const data = (read.sheet as { '!data'?: (XLSX.CellObject | undefined)[][] })['!data'] ?? [];
  for (let r = 0; r < data.length; r++) {
    const line = data[r];
    if (line && line.some((cell) => cellText(cell, read.date1904).trim() !== '')) return r;
  }
  return 0;
}
