/** The workbook-sheets worker: lists a workbook's sheets and reads one sheet off the page's thread. */

import { prepareWorkbookReader } from '../lib/import/spreadsheetReader';
import { answerWorkbookSheets, type WorkbookSheetsRequest } from '../lib/import/workbookSheets';

self.onmessage = async (event: MessageEvent<WorkbookSheetsRequest>) => {
  // Old workbooks need the code-page tables before they are read.
  await prepareWorkbookReader(event.data.fileType);
  self.postMessage(answerWorkbookSheets(event.data));
};
