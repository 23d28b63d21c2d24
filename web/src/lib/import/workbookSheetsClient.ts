/**
 * The page's side of the workbook-sheets worker: one request at a time by id, each with a copy of
 * the file's bytes. Where no worker can run (the unit tests), the same code answers in the page.
 */

import type { ImportFileType } from './fileLimits';
import { adoptSafeRow } from './safeRecord';
import type { WorkbookRows } from './spreadsheetReader';
import type { SheetSummary, WorkbookSheetsReply, WorkbookSheetsRequest } from './workbookSheets';

type Pending = { resolve: (reply: WorkbookSheetsReply) => void };

export class WorkbookSheetsClient {
  private worker: Worker | null = null;
  private next = 1;
  private readonly pending = new Map<number, Pending>();

  private ask(request: WorkbookSheetsRequest): Promise<WorkbookSheetsReply> {
    // Loaded only there: the workbook reader stays out of the page's own bundle.
    if (typeof Worker === 'undefined') return import('./workbookSheets').then((m) => m.answerWorkbookSheets(request));
    if (!this.worker) {
      const worker = new Worker(new URL('../../workers/workbookSheets.worker.ts', import.meta.url), { type: 'module', name: 'workbook-sheets' });
      worker.onmessage = (event: MessageEvent<WorkbookSheetsReply>) => {
        const waiter = this.pending.get(event.data.id);
        this.pending.delete(event.data.id);
        waiter?.resolve(event.data);
      };
      worker.onerror = (event) => this.failAll(event.message || 'workbook worker failed');
      this.worker = worker;
    }
    return new Promise((resolve) => {
      this.pending.set(request.id, { resolve });
      this.worker!.postMessage(request, [request.buffer]);
    });
  }

  private failAll(error: string): void {
    for (const [id, waiter] of this.pending) waiter.resolve({ id, ok: false, error });
    this.pending.clear();
    this.worker?.terminate();
    this.worker = null;
  }

  async describe(bytes: ArrayBuffer, fileType: ImportFileType): Promise<SheetSummary[]> {
    const reply = await this.ask({ id: this.next++, type: 'describe', buffer: bytes.slice(0), fileType });
    if (!reply.ok) throw new Error(reply.error);
    if (!('sheets' in reply)) throw new Error('unexpected reply');
    return reply.sheets.map((s) => ({ ...s, sample: s.sample.map(adoptSafeRow) }));
  }

  async rows(bytes: ArrayBuffer, fileType: ImportFileType, sheet: string): Promise<WorkbookRows> {
    const reply = await this.ask({ id: this.next++, type: 'rows', buffer: bytes.slice(0), fileType, sheet });
    if (!reply.ok) throw new Error(reply.error);
    if (!('rows' in reply)) throw new Error('unexpected reply');
    return { headers: reply.headers, rows: reply.rows.map(adoptSafeRow), emptyRowsSkipped: reply.emptyRowsSkipped };
  }

  dispose(): void {
    this.failAll('closed');
  }
}
