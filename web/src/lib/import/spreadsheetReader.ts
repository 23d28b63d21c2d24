/**
 * Excel workbooks (xlsx, xls), read in the import worker: the first sheet, its first row as header,
 * every cell as its displayed text with dates as yyyy-mm-dd, empty cells as empty text and blank
 * rows left out. The reader is a build of the spreadsheet library without the prototype-pollution
 * and ReDoS faults of its older public release.
 */

import * as XLSX from '@e965/xlsx';
import { assertFileSize, MAX_IMPORT_ROWS, tooManyRows, type ImportFileType } from './fileLimits';
import { assertSafeHeaders, rowFromCells, type SourceRow } from './safeRecord';

type Cell = string;

/** The workbook itself (every sheet, or its first sheetRows lines of each). */
export function openWorkbook(buffer: ArrayBuffer, fileType: ImportFileType, sheetRows?: number): XLSX.WorkBook {
  assertFileSize(fileType === 'xls' ? 'xls' : 'xlsx', buffer.byteLength);
  return XLSX.read(new Uint8Array(buffer), {
    type: 'array',
    cellDates: true,
    cellHTML: false,
    cellFormula: false,
    dense: true,
    ...(sheetRows !== undefined ? { sheetRows } : {}),
  });
}

/** The named sheet, or the first one. */
function readWorkbook(buffer: ArrayBuffer, fileType: ImportFileType, sheetRows?: number, sheetName?: string): XLSX.WorkSheet | null {
  const workbook = openWorkbook(buffer, fileType, sheetRows);
  const name = sheetName ?? workbook.SheetNames[0];
  return name === undefined || !workbook.SheetNames.includes(name) ? null : (workbook.Sheets[name] ?? null);
}

function pad(n: number, width = 2): string {
  return String(n).padStart(width, '0');
}

/** Date cells show as yyyy-mm-dd whatever format the sheet gave them (the library reads them in local time). */
function writeDatesAsDays(sheet: XLSX.WorkSheet): void {
  const data = (sheet as { '!data'?: (XLSX.CellObject | undefined)[][] })['!data'];
  if (!data) return;
  for (const line of data) {
    if (!line) continue;
    for (const cell of line) {
      if (cell && cell.t === 'd' && cell.v instanceof Date && !Number.isNaN(cell.v.getTime())) {
        const d = cell.v;
        cell.w = `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
      }
    }
  }
}

export function sheetLines(sheet: XLSX.WorkSheet): Cell[][] {
  writeDatesAsDays(sheet);
  const lines = XLSX.utils.sheet_to_json<unknown[]>(sheet, { header: 1, raw: false, dateNF: 'yyyy-mm-dd', defval: '', blankrows: false });
  return lines.map((line) => line.map((value) => (value === undefined || value === null ? '' : String(value))));
}

/** The header cells of the first sheet's first row ([] for an empty sheet). */
export function peekWorkbookHeaders(buffer: ArrayBuffer, fileType: ImportFileType): string[] {
  const sheet = readWorkbook(buffer, fileType, 1);
  if (!sheet) return [];
  return sheetLines(sheet)[0] ?? [];
}

export function readWorkbookRows(buffer: ArrayBuffer, fileType: ImportFileType, sheetName?: string): { headers: string[]; rows: SourceRow[] } {
  const sheet = readWorkbook(buffer, fileType, undefined, sheetName);
  if (!sheet) return { headers: [], rows: [] };
  const lines = sheetLines(sheet);
  const headers = lines[0] ?? [];
  assertSafeHeaders(headers);
  if (lines.length - 1 > MAX_IMPORT_ROWS) throw tooManyRows();
  const rows: SourceRow[] = [];
  for (let i = 1; i < lines.length; i++) {
    const cells = lines[i];
    if (cells.every((c) => c.trim() === '')) continue;
    rows.push(rowFromCells(headers, cells));
  }
  return { headers, rows };
}
