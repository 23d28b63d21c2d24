/**
 * The import worker's pipeline, kept apart from the worker file so that it runs in tests: read the
 * source rows (workbook, the page's CSV rows as JSON, or an Access table), map, normalise and
 * validate them, and post them 500 at a time with never more than two chunks unacknowledged.
 */

import { isAccessType } from './fileLimits';
import { applyMapping, type MappedRow } from './mapping';
import { normalizeMappedRowInPlace, toValidatedPatient, validateRow, type InvalidRow, type ValidatedPatient } from './rows';
import { adoptSafeRow, assertSafeHeaders, type SourceRow } from './safeRecord';
import { prepareWorkbookReader, readWorkbookRows } from './spreadsheetReader';
import { verifyZipInflation } from './zipBound';
import { MatchIndex } from '../dedup/matchIndex';
import {
  IMPORT_CHUNK_ROWS,
  MAX_UNACKED_CHUNKS,
  PARSE_FAILED_PREFIX,
  PARSE_PROGRESS_STEP,
  UNKNOWN_WORKER_ERROR,
  UNSUPPORTED_TYPE_PREFIX,
  type ImportWorkerMessage,
  type ImportWorkerRequest,
  type PipelineRequest,
} from './workerProtocol';
import { MAX_IMPORT_ROWS, tooManyRows } from './fileLimits';

type Log = (context: string, fields: Record<string, unknown>) => void;

class ParseFailure extends Error {}

function detail(err: unknown): string {
  return err instanceof Error ? err.message : String(err);
}

export class ImportWorkerCore {
  private cancelled = false;
  private outstanding = 0;
  private release: (() => void) | null = null;
  private running: Promise<void> | null = null;
  /** The clinic's patients for the duplicate search, while it is being fed. */
  private matchIndex: MatchIndex | null = null;

  constructor(
    private readonly post: (message: ImportWorkerMessage) => void,
    private readonly log: Log = () => {},
    private readonly currentYear: () => number = () => new Date().getFullYear(),
  ) {}

  /** Handles one request; a pipeline runs in the background and its promise is returned. */
  handle(request: ImportWorkerRequest): Promise<void> {
    switch (request.type) {
      case 'ack':
        this.outstanding = Math.max(0, this.outstanding - 1);
        this.wake();
        return Promise.resolve();
      case 'cancel':
        this.cancelled = true;
        this.wake();
        return Promise.resolve();
      case 'matchStart':
        this.matchIndex = new MatchIndex();
        return Promise.resolve();
      case 'matchAdd':
        (this.matchIndex ??= new MatchIndex()).add(request.patients);
        return Promise.resolve();
      case 'matchRun': {
        const index = this.matchIndex ?? new MatchIndex();
        this.matchIndex = null;
        try {
          const matches = index.match(request.rows, request.mapping, (current, total) => this.post({ type: 'matchProgress', current, total }));
          this.log('import-worker.match', { rows: request.rows.length, patients: index.size, matches: matches.length });
          this.post({ type: 'matchDone', matches });
        } catch (err) {
          this.post({ type: 'error', message: (err instanceof Error && err.message) || UNKNOWN_WORKER_ERROR });
        }
        return Promise.resolve();
      }
      case 'validate':
      case 'parse': {
        const run = this.pipeline(request, request.type === 'validate').catch((err) => {
          this.post({ type: 'error', message: (err instanceof Error && err.message) || UNKNOWN_WORKER_ERROR });
        });
        this.running = run;
        return run;
      }
    }
  }

  /** The running pipeline, if any (tests wait on it). */
  idle(): Promise<void> {
    return this.running ?? Promise.resolve();
  }

  private wake(): void {
    const release = this.release;
    this.release = null;
    release?.();
  }

  /** Blank rows the reader itself left out (workbooks); counted with the rows that map to nobody. */
  private readerSkipped = 0;

  private async readRows(request: PipelineRequest): Promise<SourceRow[]> {
    this.readerSkipped = 0;
    const { buffer, fileType } = request;
    if (isAccessType(fileType)) {
      try {
        // Loaded only for Access files: the reader and its decryption code are large.
        const { parseAccessFileForImport } = await import('./accessReader');
        return parseAccessFileForImport(buffer, request.tableName ?? '');
      } catch (err) {
        this.log('import-worker.access_parse_failed', { detail: detail(err) });
        throw new ParseFailure(PARSE_FAILED_PREFIX + detail(err));
      }
    }
    if (fileType === 'csv') {
      try {
        const parsed: unknown = JSON.parse(new TextDecoder().decode(buffer));
        if (!Array.isArray(parsed)) throw new Error('rows are not a list');
        if (parsed.length > MAX_IMPORT_ROWS) throw tooManyRows();
        return parsed.map(adoptSafeRow);
      } catch (err) {
        this.log('import-worker.parse_failed', { detail: detail(err) });
        throw new ParseFailure(PARSE_FAILED_PREFIX + detail(err));
      }
    }
    if (fileType === 'xlsx' || fileType === 'xls') {
      try {
        await prepareWorkbookReader(fileType);
        await verifyZipInflation(new Uint8Array(buffer));
        const read = readWorkbookRows(buffer, fileType);
        this.readerSkipped = read.emptyRowsSkipped;
        return read.rows;
      } catch (err) {
        this.log('import-worker.xlsx_parse_failed', { detail: detail(err) });
        throw new ParseFailure(PARSE_FAILED_PREFIX + detail(err));
      }
    }
    throw new ParseFailure(UNSUPPORTED_TYPE_PREFIX + String(fileType));
  }

  /** Waits while two chunks are unacknowledged; true when it had to wait. */
  private async waitForRoom(): Promise<boolean> {
    let waited = false;
    while (this.outstanding >= MAX_UNACKED_CHUNKS && !this.cancelled) {
      waited = true;
      await new Promise<void>((resolve) => {
        this.release = resolve;
      });
    }
    return waited;
  }

  private async pipeline(request: PipelineRequest, validationOnly: boolean): Promise<void> {
    this.cancelled = false;
    this.outstanding = 0;
    this.emptyRowsSkipped = 0;
    this.post({ type: 'progress', phase: 'parsing', current: 0, total: 1 });
    assertSafeHeaders(Object.keys(request.columnMapping));
    let source: SourceRow[];
    try {
      source = await this.readRows(request);
    } catch (err) {
      if (err instanceof ParseFailure) {
        this.post({ type: 'error', message: err.message });
        return;
      }
      throw err;
    }
    if (request.fileType === 'xlsx' || request.fileType === 'xls') {
      for (let i = PARSE_PROGRESS_STEP; i < source.length; i += PARSE_PROGRESS_STEP) {
        if (this.cancelled) return this.finish(0, 0, 0, true);
        this.post({ type: 'progress', phase: 'parsing', current: i, total: source.length });
      }
    }
    this.post({ type: 'progress', phase: 'parsing', current: 1, total: 1 });
    if (this.cancelled) return this.finish(0, 0, 0, true);

    const year = this.currentYear();
    // Mapped in one pass (the total is the number of mapped rows); the file's rows are let go at
    // once and each mapped row once its chunk is posted, so a large file is held about once.
    const rows: (MappedRow | undefined)[] = applyMapping(source, request.columnMapping, request.transforms, year);
    this.emptyRowsSkipped = this.readerSkipped + source.length - rows.length;
    source = [];
    const totalRows = rows.length;
    let validCount = 0;
    let invalidCount = 0;
    let chunkIndex = 0;
    for (let start = 0; start < totalRows; start += IMPORT_CHUNK_ROWS) {
      const valid: ValidatedPatient[] = [];
      const errors: InvalidRow[] = [];
      const end = Math.min(start + IMPORT_CHUNK_ROWS, totalRows);
      for (let i = start; i < end; i++) {
        const row = normalizeMappedRowInPlace(rows[i]!);
        rows[i] = undefined;
        const rowErrors = validateRow(row, i + 1, year);
        if (rowErrors.length > 0) errors.push({ row: i + 1, data: row, errors: rowErrors });
        else valid.push(toValidatedPatient(row, year));
      }
      this.post({ type: 'progress', phase: 'validating', current: end, total: totalRows });
      const waited = await this.waitForRoom();
      if (this.cancelled) return this.finish(totalRows, validCount, invalidCount, true);
      this.post({ type: 'chunk', chunkIndex: chunkIndex++, valid, errors, validationOnly });
      this.outstanding++;
      validCount += valid.length;
      invalidCount += errors.length;
      // Let acks and a cancel in between chunks (waiting for an ack already did).
      if (!waited) await new Promise<void>((resolve) => setTimeout(resolve, 0));
    }
    this.finish(totalRows, validCount, invalidCount, false);
  }

  private emptyRowsSkipped = 0;

  private finish(totalRows: number, validCount: number, invalidCount: number, cancelled: boolean): void {
    this.post({ type: 'done', totalRows, validCount, invalidCount, cancelled, emptyRowsSkipped: this.emptyRowsSkipped });
    if (!cancelled) this.log('ImportWorker.done', { totalRows, validCount, invalidCount, cancelled });
  }
}
