/**
 * The messages between the screens and the search-index worker: what one index document holds,
 * the requests by type and the replies. Kept free of DOM and database imports, since the worker
 * loads it too.
 */

/** One live patient as the index sees it. */
export interface IndexDocument {
  id: string;
  searchTokens: string;
  phoneLastFour: string;
  clinicFileNumber: string;
}

export type IndexSearchType = 'name' | 'phone' | 'clinicFileNumber';

export interface SearchOptions {
  searchType: IndexSearchType;
  limit?: number;
}

export interface DedupCandidateRow {
  nameQuery: string;
  phoneLastFour: string;
  clinicFileNumber: string;
}

export interface DedupOptions {
  limit?: number;
}

export type UpdateAction = 'add' | 'remove' | 'replace';

export type SearchWorkerRequest =
  | { type: 'build'; docs: IndexDocument[] }
  // A build fed in batches: the index in use answers searches until buildEnd replaces it.
  | { type: 'buildStart' }
  | { type: 'buildAdd'; docs: IndexDocument[] }
  | { type: 'buildEnd' }
  | { type: 'buildFromCache'; json: string }
  | { type: 'search'; query: string; options: SearchOptions; requestId: string }
  | { type: 'update'; action: UpdateAction; docs: IndexDocument[] }
  | { type: 'serialize'; requestId: string }
  | { type: 'dedup-candidates'; requestId: string; rows: DedupCandidateRow[]; options?: DedupOptions };

export type SearchWorkerReply =
  | { type: 'buildDone'; count: number }
  | { type: 'searchResult'; requestId: string; ids: string[] }
  | { type: 'serializeResult'; requestId: string; json: string }
  | { type: 'dedupCandidatesResult'; requestId: string; candidateLists: string[][] }
  | { type: 'error'; message: string };

export const DEFAULT_SEARCH_LIMIT = 50;
export const DEFAULT_DEDUP_LIMIT = 25;
export const UNKNOWN_WORKER_ERROR = 'Unknown worker error';
