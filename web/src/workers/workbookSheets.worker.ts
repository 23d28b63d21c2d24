/** The workbook-sheets worker: lists a workbook's sheets and reads one sheet off the page's thread. */

import { answerWorkbookSheets, type WorkbookSheetsRequest } from '../lib/import/workbookSheets';

self.onmessage = (event: MessageEvent<WorkbookSheetsRequest>) => {
  self.postMessage(answerWorkbookSheets(event.data));
};
