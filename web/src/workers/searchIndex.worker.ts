/**
 * The search-index worker: holds one patient index and answers the screens' requests one after
 * another, so that building and querying never block the page.
 */

import { SearchIndexWorkerCore } from '../lib/search/searchIndex';
import type { SearchWorkerRequest } from '../lib/search/protocol';

const core = new SearchIndexWorkerCore((context, fields) => console.info('[Morvid]', { context, ...fields }));

self.onmessage = (event: MessageEvent<SearchWorkerRequest>) => {
  const reply = core.handle(event.data);
  if (reply) self.postMessage(reply);
};
