/**
 * The page's side of the import worker: starts a validation or an import run, collects the
 * validated rows and the invalid ones, inserts chunk by chunk in import mode (acknowledging a chunk
 * only once it is in the database, so the worker stays at most two chunks ahead), cancels by
 * ending the worker and starting a fresh one, and publishes its state to the screens.
 */

import type { RxCollection } from 'rxdb';
import { logInfo } from '../log';
import { chunkedInsert, revertImportSession, type GroupedInsertErrors } from './bulkInsert';
import type { ImportFileType } from './fileLimits';
import type { ColumnMapping, ImportTransform } from './mapping';
import type { InvalidRow, ValidatedPatient } from './rows';
import type { ImportWorkerMessage, ImportWorkerRequest } from './workerProtocol';
import type { FieldMapping, ImportedRow } from '../dedup/matcher';
import type { FoundMatch, MatchPatient } from '../dedup/matchIndex';
import type { PatientDoc } from '../../db';

export const WORKER_NOT_INITIALIZED = 'Worker not initialized';
export const WORKER_CRASHED = 'Worker crashed unexpectedly';
const ERROR_COUNT_REFRESH_CHUNKS = 5;

export interface StageProgress {
  current: number;
  total: number;
  active: boolean;
}

export interface ImportRunResult {
  successCount: number;
  errorCount: number;
  totalRows: number;
  /** Rows of the file that gave no patient (blank, or without a name and a father's name). */
  emptyRowsSkipped: number;
  cancelled: boolean;
  importSessionId: string;
  groupedErrors: GroupedInsertErrors;
  validationErrors: InvalidRow[];
}

export interface ImportWorkerState {
  stages: { parsing: StageProgress; validating: StageProgress; inserting: StageProgress };
  errorCount: number;
  latestErrorMessage: string | null;
  isRunning: boolean;
  isCancelling: boolean;
  result: ImportRunResult | null;
  error: string | null;
  validatedCount: number;
  fuzzyPassDone: boolean;
}

export interface ImportWorkerLike {
  postMessage(request: ImportWorkerRequest, transfer?: Transferable[]): void;
  terminate(): void;
  onmessage: ((event: MessageEvent<ImportWorkerMessage>) => void) | null;
  onerror: ((event: ErrorEvent) => void) | null;
}

export type ImportWorkerFactory = () => ImportWorkerLike;

export interface RunRequest {
  buffer: ArrayBuffer;
  fileType: ImportFileType;
  tableName?: string;
  columnMapping: ColumnMapping;
  transforms: ImportTransform[];
}

export interface ImportRunRequest extends RunRequest {
  collection: RxCollection<PatientDoc>;
  buildDoc: (patient: ValidatedPatient, importSessionId: string) => PatientDoc;
}

const idle = (): StageProgress => ({ current: 0, total: 0, active: false });

function initialState(): ImportWorkerState {
  return {
    stages: { parsing: idle(), validating: idle(), inserting: idle() },
    errorCount: 0,
    latestErrorMessage: null,
    isRunning: false,
    isCancelling: false,
    result: null,
    error: null,
    validatedCount: 0,
    fuzzyPassDone: false,
  };
}

export class ImportWorkerClient {
  private worker: ImportWorkerLike | null = null;
  private state: ImportWorkerState = initialState();
  private readonly listeners = new Set<() => void>();
  private validated: ValidatedPatient[] = [];
  private invalid: InvalidRow[] = [];
  private sessionId = '';
  private mode: 'validate' | 'parse' = 'validate';
  private importRequest: ImportRunRequest | null = null;
  private insertQueue: Promise<void> = Promise.resolve();
  private insertAbort: AbortController | null = null;
  private inserted = 0;
  private insertErrors: GroupedInsertErrors = Object.create(null) as GroupedInsertErrors;
  private insertErrorCount = 0;
  private ackedChunks = 0;
  private doneWaiters: ((result: ImportRunResult | null) => void)[] = [];
  private matchWaiter: { resolve: (m: FoundMatch[]) => void; reject: (e: Error) => void; onProgress?: (done: number, total: number) => void } | null = null;

  constructor(private readonly factory: ImportWorkerFactory) {}

  start(): void {
    if (this.worker) return;
    const worker = this.factory();
    worker.onmessage = (event) => this.onMessage(event.data);
    worker.onerror = (event) => this.fail(event.message || WORKER_CRASHED);
    this.worker = worker;
  }

  dispose(): void {
    this.worker?.terminate();
    this.worker = null;
  }

  getState = (): ImportWorkerState => this.state;

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  /** The rows validated so far (valid) and the refused ones. */
  buffers(): { valid: ValidatedPatient[]; invalid: InvalidRow[] } {
    return { valid: this.validated, invalid: this.invalid };
  }

  /** Resolves with the run's result once it ends (null on a worker error). */
  whenDone(): Promise<ImportRunResult | null> {
    if (!this.state.isRunning) return Promise.resolve(this.state.result);
    return new Promise((resolve) => this.doneWaiters.push(resolve));
  }

  setFuzzyPassDone(done: boolean): void {
    this.update({ fuzzyPassDone: done });
  }

  private update(patch: Partial<ImportWorkerState>): void {
    this.state = { ...this.state, ...patch };
    for (const listener of this.listeners) listener();
  }

  private stage(name: keyof ImportWorkerState['stages'], progress: Partial<StageProgress>): void {
    const stages = { ...this.state.stages, [name]: { ...this.state.stages[name], ...progress } };
    this.update({ stages });
  }

  private post(request: ImportWorkerRequest, transfer?: Transferable[]): void {
    if (!this.worker) throw new Error(WORKER_NOT_INITIALIZED);
    this.worker.postMessage(request, transfer);
  }

  /**
   * The duplicate search in the worker: the patients handed over batch by batch as `scan` reads them
   * (each batch a small message, so the page never clones the whole clinic at once), then the rows.
   */
  async findDuplicates(
    rows: ImportedRow[],
    mapping: FieldMapping,
    scan: (onBatch: (patients: MatchPatient[]) => void) => Promise<void>,
    onProgress?: (done: number, total: number) => void,
  ): Promise<FoundMatch[]> {
    this.post({ type: 'matchStart' });
    await scan((patients) => this.post({ type: 'matchAdd', patients }));
    return new Promise((resolve, reject) => {
      this.matchWaiter = { resolve, reject, onProgress };
      try {
        this.post({ type: 'matchRun', rows, mapping });
      } catch (err) {
        this.matchWaiter = null;
        reject(err as Error);
      }
    });
  }

  private begin(request: RunRequest, mode: 'validate' | 'parse'): string {
    if (!this.worker) throw new Error(WORKER_NOT_INITIALIZED);
    this.validated = [];
    this.invalid = [];
    this.inserted = 0;
    this.insertErrorCount = 0;
    this.insertErrors = Object.create(null) as GroupedInsertErrors;
    this.ackedChunks = 0;
    this.insertQueue = Promise.resolve();
    this.insertAbort = new AbortController();
    this.mode = mode;
    this.sessionId = crypto.randomUUID();
    this.state = { ...initialState(), isRunning: true };
    this.update({});
    const copy = request.buffer.slice(0);
    this.post(
      { type: mode, buffer: copy, fileType: request.fileType, tableName: request.tableName, columnMapping: request.columnMapping, transforms: request.transforms },
      [copy],
    );
    return this.sessionId;
  }

  startValidation(request: RunRequest): string {
    this.importRequest = null;
    return this.begin(request, 'validate');
  }

  startImport(request: ImportRunRequest): string {
    this.importRequest = request;
    return this.begin(request, 'parse');
  }

  revert(): Promise<number> {
    if (!this.importRequest || !this.sessionId) return Promise.resolve(0);
    return revertImportSession(this.importRequest.collection, this.sessionId);
  }

  cancel(): void {
    if (!this.state.isRunning || this.state.isCancelling) return;
    this.update({ isCancelling: true });
    this.insertAbort?.abort();
    this.matchWaiter?.reject(new Error('cancelled'));
    this.matchWaiter = null;
    try {
      this.post({ type: 'cancel' });
    } catch {
      // No worker: the result is closed below all the same.
    }
    this.worker?.terminate();
    this.worker = null;
    this.start();
    void this.insertQueue.then(() => this.close(true, this.validated.length + this.invalid.length));
  }

  reset(): void {
    this.validated = [];
    this.invalid = [];
    this.state = { ...initialState() };
    this.update({});
  }

  private onMessage(message: ImportWorkerMessage): void {
    switch (message.type) {
      case 'matchProgress':
        this.matchWaiter?.onProgress?.(message.current, message.total);
        return;
      case 'matchDone': {
        this.matchWaiter?.resolve(message.matches);
        this.matchWaiter = null;
        return;
      }
      case 'progress': {
        const other = message.phase === 'parsing' ? 'validating' : 'parsing';
        this.stage(other, { active: false });
        this.stage(message.phase, { current: message.current, total: message.total, active: true });
        return;
      }
      case 'chunk': {
        if (this.state.isCancelling) return;
        this.invalid.push(...message.errors);
        const latest = message.errors.at(-1)?.errors[0]?.messageKey ?? this.state.latestErrorMessage;
        if (this.mode === 'validate') {
          this.validated.push(...message.valid);
          this.update({ validatedCount: this.validated.length, errorCount: this.invalid.length, latestErrorMessage: latest });
          this.post({ type: 'ack', chunkIndex: message.chunkIndex });
          return;
        }
        this.insertQueue = this.insertQueue.then(() => this.insertChunk(message.chunkIndex, message.valid, latest));
        return;
      }
      case 'done': {
        this.stage('validating', { active: false });
        this.stage('parsing', { active: false });
        void this.insertQueue.then(() => this.close(message.cancelled, message.totalRows, message.emptyRowsSkipped));
        return;
      }
      case 'error': {
        this.fail(message.message);
        return;
      }
    }
  }

  private async insertChunk(chunkIndex: number, valid: ValidatedPatient[], latest: string | null): Promise<void> {
    const request = this.importRequest;
    if (!request || this.insertAbort?.signal.aborted) return;
    this.validated.push(...valid);
    this.stage('inserting', { active: true, total: this.validated.length });
    const docs = valid.map((p) => request.buildDoc(p, this.sessionId));
    const outcome = await chunkedInsert(request.collection, docs, {
      chunkSize: Math.max(1, docs.length),
      importSessionId: this.sessionId,
      suppressAudit: true,
      signal: this.insertAbort?.signal,
    });
    this.inserted += outcome.successCount;
    this.insertErrorCount += outcome.detailedErrors.length;
    for (const [type, group] of Object.entries(outcome.groupedErrors)) {
      const mine = (this.insertErrors[type] ??= { count: 0, examples: [] });
      mine.count += group.count;
      mine.examples.push(...group.examples.slice(0, 3 - mine.examples.length));
    }
    this.stage('inserting', { current: this.inserted + this.insertErrorCount });
    this.ackedChunks++;
    if (this.ackedChunks % ERROR_COUNT_REFRESH_CHUNKS === 0) this.update({ errorCount: this.invalid.length + this.insertErrorCount, latestErrorMessage: latest });
    if (this.worker && !this.state.isCancelling) this.post({ type: 'ack', chunkIndex });
  }

  private close(cancelled: boolean, totalRows: number, emptyRowsSkipped = 0): void {
    if (!this.state.isRunning) return;
    const result: ImportRunResult = {
      successCount: this.mode === 'parse' ? this.inserted : this.validated.length,
      errorCount: this.invalid.length + this.insertErrorCount,
      totalRows,
      emptyRowsSkipped,
      cancelled: cancelled || this.state.isCancelling,
      importSessionId: this.sessionId,
      groupedErrors: this.insertErrors,
      validationErrors: this.invalid,
    };
    this.stage('inserting', { active: false });
    this.update({ isRunning: false, isCancelling: false, result, errorCount: result.errorCount });
    logInfo({ context: 'useImportWorker', action: 'run-complete', mode: this.mode, totalRows, successCount: result.successCount, cancelled: result.cancelled });
    const waiters = this.doneWaiters;
    this.doneWaiters = [];
    for (const w of waiters) w(result);
  }

  private fail(message: string): void {
    this.matchWaiter?.reject(new Error(message));
    this.matchWaiter = null;
    this.state = { ...this.state, stages: initialState().stages, isRunning: false, isCancelling: false, error: message };
    this.update({});
    const waiters = this.doneWaiters;
    this.doneWaiters = [];
    for (const w of waiters) w(null);
  }
}
