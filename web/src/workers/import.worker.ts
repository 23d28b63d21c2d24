/** The import worker: reads, maps and validates one import file at a time off the page's thread. */

import { ImportWorkerCore } from '../lib/import/workerCore';
import type { ImportWorkerRequest } from '../lib/import/workerProtocol';

const core = new ImportWorkerCore(
  (message) => self.postMessage(message),
  (context, fields) => console.info('[Morvid]', { context, ...fields }),
);

self.onmessage = (event: MessageEvent<ImportWorkerRequest>) => {
  void core.handle(event.data);
};
