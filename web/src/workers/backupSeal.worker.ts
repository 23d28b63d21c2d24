/** The backup sealer: derives a backup file's key once and seals its frames off the page's thread. */

import { FrameSealCore, type SealRequest } from '../lib/backup/frameSealer';

const core = new FrameSealCore((message, transfer) => self.postMessage(message, { transfer }));

self.onmessage = (event: MessageEvent<SealRequest>) => {
  void core.handle(event.data);
};
