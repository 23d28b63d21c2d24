/** Messages between the page and the import worker. */

import type { ImportFileType } from './fileLimits';
import type { ColumnMapping, ImportTransform } from './mapping';
import type { FieldMapping, ImportedRow } from '../dedup/matcher';
import type { FoundMatch, MatchPatient } from '../dedup/matchIndex';
import type { InvalidRow, ValidatedPatient } from './rows';

export const IMPORT_CHUNK_ROWS = 500;
export const MAX_UNACKED_CHUNKS = 2;
export const PARSE_PROGRESS_STEP = 1000;
export const PARSE_FAILED_PREFIX = 'parse_failed: ';
export const UNSUPPORTED_TYPE_PREFIX = 'unsupported_file_type: ';
export const UNKNOWN_WORKER_ERROR = 'Unknown worker error';

export interface PipelineRequest {
  buffer: ArrayBuffer;
  fileType: ImportFileType;
  tableName?: string;
  columnMapping: ColumnMapping;
  transforms: ImportTransform[];
}

export type ImportWorkerRequest =
  | ({ type: 'validate' } & PipelineRequest)
  | ({ type: 'parse' } & PipelineRequest)
  | { type: 'ack'; chunkIndex: number }
  | { type: 'cancel' }
  // The duplicate search: the clinic's patients streamed in, then the rows matched against them.
  | { type: 'matchStart' }
  | { type: 'matchAdd'; patients: MatchPatient[] }
  | { type: 'matchRun'; rows: ImportedRow[]; mapping: FieldMapping };

export type ImportPhase = 'parsing' | 'validating';

export type ImportWorkerMessage =
  | { type: 'progress'; phase: ImportPhase; current: number; total: number }
  | { type: 'chunk'; chunkIndex: number; valid: ValidatedPatient[]; errors: InvalidRow[]; validationOnly: boolean }
  // emptyRowsSkipped: rows of the file that gave no patient (blank, or neither a name nor a father's name).
  | { type: 'done'; totalRows: number; validCount: number; invalidCount: number; cancelled: boolean; emptyRowsSkipped: number }
  | { type: 'error'; message: string }
  | { type: 'matchProgress'; current: number; total: number }
  | { type: 'matchDone'; matches: FoundMatch[] };
