/**
 * CSV files, read on the page: decoded as UTF-8 (Windows-1256 when the bytes are not valid UTF-8),
 * parsed with the first line as header and empty lines skipped, handed on 1000 rows at a time.
 * Rows are built as null-prototype records; a header "__proto__" or "constructor" refuses the file.
 */

import Papa from 'papaparse';
import { logInfo } from '../log';
import { assertFileSize, MAX_IMPORT_ROWS, tooManyRows } from './fileLimits';
import { decodeTextFile, type TextFileEncoding } from './legacyText';
import { assertSafeHeaders, rowFromCells, type SourceRow } from './safeRecord';

export const CSV_CHUNK_ROWS = 1000;
const PARSE_SLICE_BYTES = 1 << 20;

export interface CsvChunkInfo {
  chunkIndex: number;
  rowsSoFar: number;
}

export interface CsvReadResult {
  totalRows: number;
  headers: string[];
  /** Blank lines between the header and the last row, left out. */
  emptyRowsSkipped: number;
  encoding?: TextFileEncoding;
}

function isEmptyLine(cells: readonly string[]): boolean {
  return cells.every((c) => c.trim() === '');
}

/** Parses CSV text, calling onChunk with each 1000 rows. */
export function parseCSVText(
  text: string,
  onChunk: (rows: SourceRow[], info: CsvChunkInfo) => void,
  maxRows: number = MAX_IMPORT_ROWS,
): CsvReadResult {
  let headers: string[] | null = null;
  let pending: SourceRow[] = [];
  let totalRows = 0;
  let chunkIndex = 0;
  let blankLines = 0;
  // Blank lines after the last row (a file's closing line breaks) are not rows left out.
  let blankSinceRow = 0;
  let failure: Error | null = null;
  const flush = () => {
    if (pending.length === 0) return;
    onChunk(pending, { chunkIndex: chunkIndex++, rowsSoFar: totalRows });
    pending = [];
  };
  Papa.parse<string[]>(text, {
    header: false,
    // Empty lines are counted and left out below (the summary names how many).
    skipEmptyLines: false,
    // In slices, each handed over whole: without slices the parser splits the whole text into lines
    // before the first row, and a callback per row costs a result object per row.
    chunkSize: PARSE_SLICE_BYTES,
    complete: () => {},
    chunk: (result: Papa.ParseResult<string[]>, parser: Papa.Parser) => {
      if (failure) return;
      const parseError = result.errors.find((e) => e.type !== 'Delimiter');
      if (parseError) {
        failure = new Error(parseError.message);
        parser.abort();
        return;
      }
      for (const cells of result.data) {
        if (headers === null) {
          if (isEmptyLine(cells)) continue;
          try {
            assertSafeHeaders(cells);
          } catch (err) {
            failure = err as Error;
            parser.abort();
            return;
          }
          headers = cells;
          continue;
        }
        if (isEmptyLine(cells)) {
          blankSinceRow++;
          continue;
        }
        blankLines += blankSinceRow;
        blankSinceRow = 0;
        if (totalRows >= maxRows) {
          failure = tooManyRows();
          parser.abort();
          return;
        }
        totalRows++;
        pending.push(rowFromCells(headers, cells));
        if (pending.length >= CSV_CHUNK_ROWS) flush();
      }
    },
  });
  if (failure) throw failure;
  flush();
  logInfo({ context: 'import', action: 'parseCSVStreaming', totalRows, chunks: chunkIndex });
  return { totalRows, headers: headers ?? [], emptyRowsSkipped: blankLines };
}

/** The page's CSV reader: the file's bytes, decoded, then parsed chunk by chunk. */
export async function parseCSVStreaming(
  file: Blob,
  onChunk: (rows: SourceRow[], info: CsvChunkInfo) => void,
  maxRows: number = MAX_IMPORT_ROWS,
): Promise<CsvReadResult> {
  assertFileSize('csv', file.size);
  const { text, encoding } = decodeTextFile(new Uint8Array(await file.arrayBuffer()));
  if (encoding !== 'utf-8') logInfo({ context: 'import', action: 'parseCSVStreaming.encoding', encoding });
  return { ...parseCSVText(text, onChunk, maxRows), encoding };
}
