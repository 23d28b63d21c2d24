/**
 * The patient search index as the worker holds it: a full-text index over the live patients'
 * search tokens, last four phone digits and clinic file numbers, the three searches the screens
 * ask for, the duplicate-candidate look-up of the import, and the handling of one worker request.
 *
 * The index is compactIndex.ts (typed arrays and flat postings, not the full-text library's maps).
 *
 * Every term, indexed or queried, is folded by normalizeArabic, so a name typed with or without
 * short vowels, hamza forms or tatweel finds the same patients; a name part with the article is
 * indexed without it too, and three digits find the phones ending with them. Index updates are idempotent: an
 * "add" of an indexed id replaces it, a "remove" of an absent id is ignored, so a change that races
 * a build is neither lost nor doubled and an undeleted patient comes back into the results.
 */

import MiniSearch, { type Options } from 'minisearch';
import { normalizeArabic, toAsciiDigits } from '../normalize';
import {
  DEFAULT_DEDUP_LIMIT,
  DEFAULT_SEARCH_LIMIT,
  UNKNOWN_WORKER_ERROR,
  type DedupCandidateRow,
  type DedupOptions,
  type IndexDocument,
  type SearchOptions,
  type SearchWorkerReply,
  type SearchWorkerRequest,
  type UpdateAction,
} from './protocol';
import { CompactIndex, type CompactIndexState, type TokenizedField } from './compactIndex';
import { loadSerializedIndex, SNAPSHOT_FORMAT, type IndexInternals } from './indexSnapshot';

export type PatientIndex = CompactIndex;

/** Runs of line breaks, Unicode separators (Z) and punctuation (P) split fields and queries. */
const TOKEN_SPLIT = /[\n\r\p{Z}\p{P}]+/u;
const LETTER_OR_NUMBER = /[\p{L}\p{N}]/u;

export const FIELD_WEIGHTS = { searchTokens: 2, clinicFileNumber: 1.5, phoneLastFour: 1 } as const;
/** The fuzzy setting of the duplicate-candidate name search: edit distance 0.5 × term length, at most 6. */
export const DEDUP_NAME_FUZZY = 0.5;

function tokenize(text: string): string[] {
  return text.split(TOKEN_SPLIT);
}

/** A query's term, and an indexed term's first form: folded by normalizeArabic. */
function processQueryTerm(term: string): string | null {
  const folded = normalizeArabic(term);
  return folded === '' ? null : folded;
}

const ARTICLE = 'ال';
const ARABIC_LETTER = /^[\u0621-\u064A]/;

/**
 * An indexed term: folded, and an Arabic word with the article also without it, so a name part
 * typed without its article is found ("خير" finds "أبو الخير", "رحمن" finds "عبد الرحمن").
 */
export function processTerm(term: string): string | string[] | null {
  const folded = processQueryTerm(term);
  if (folded === null || !ARABIC_LETTER.test(folded) || !folded.startsWith(ARTICLE) || folded.length < ARTICLE.length + 2) return folded;
  return [folded, folded.slice(ARTICLE.length)];
}

/** The indexed fields, in their numbering. */
const FIELDS = ['searchTokens', 'phoneLastFour', 'clinicFileNumber'] as const;
type FieldName = (typeof FIELDS)[number];
const FIELD_NUMBER: Record<FieldName, number> = { searchTokens: 0, phoneLastFour: 1, clinicFileNumber: 2 };

/** The full-text library's settings of the same index: the form earlier builds saved, and the ranking's reference. */
export const INDEX_OPTIONS: Options<IndexDocument> = {
  idField: 'id',
  fields: [...FIELDS],
  storeFields: [],
  tokenize,
  processTerm,
  searchOptions: { boost: { ...FIELD_WEIGHTS }, processTerm: processQueryTerm },
};

/** The same documents in the full-text library's own index (tests and benchmarks compare with it). */
export function createLibraryIndex(docs: readonly IndexDocument[]): MiniSearch<IndexDocument> {
  const index = new MiniSearch<IndexDocument>(INDEX_OPTIONS);
  for (const doc of docs) {
    if (index.has(doc.id)) index.discard(doc.id);
    index.add(doc);
  }
  return index;
}

export function createPatientIndex(docs: readonly IndexDocument[] = []): PatientIndex {
  const builder = new PatientIndexBuilder();
  builder.add(docs);
  return builder.finish();
}

type Folding = (token: string) => string | string[] | null;

/** A document's fields as the index takes them: each field's distinct tokens, and its folded terms with their counts. */
function tokenizeDocument(doc: IndexDocument, fold: Folding): (TokenizedField | null)[] {
  return FIELDS.map((name) => {
    const value = (doc as unknown as Record<string, unknown>)[name];
    if (value == null) return null;
    const tokens = tokenize(String(value));
    const terms = new Map<string, number>();
    for (const token of tokens) {
      const processed = fold(token);
      if (!processed) continue;
      if (typeof processed === 'string') terms.set(processed, (terms.get(processed) ?? 0) + 1);
      else for (const term of processed) terms.set(term, (terms.get(term) ?? 0) + 1);
    }
    return { length: new Set(tokens).size, terms };
  });
}

/** Adds a document, replacing one of the same id. */
function putDocument(index: PatientIndex, doc: IndexDocument, fold: Folding = processTerm): void {
  if (index.has(doc.id)) index.discard(doc.id);
  index.add(doc.id, tokenizeDocument(doc, fold));
}

/**
 * A first build of an empty index, fed in batches (as the database is read): each token's folding
 * worked out once per build, and the terms sorted once at its end rather than at each insertion.
 * An id that comes twice is a replacement.
 */
export class PatientIndexBuilder {
  private readonly index = new CompactIndex(FIELDS.length);
  private readonly folded = new Map<string, string | string[] | null>();
  private readonly fold: Folding = (token) => {
    let processed = this.folded.get(token);
    if (processed === undefined) this.folded.set(token, (processed = processTerm(token)));
    return processed;
  };

  add(docs: readonly IndexDocument[]): void {
    for (const doc of docs) putDocument(this.index, doc, this.fold);
  }

  finish(): PatientIndex {
    this.folded.clear();
    this.index.seal();
    return this.index;
  }
}

/** The full-text library's index carried over, its document numbers, lengths and postings as they were. */
function fromLibrary(library: MiniSearch<unknown>): PatientIndex {
  const ix = library as unknown as IndexInternals & { _index: Iterable<[string, Map<number, Map<number, number>>]> };
  const index = new CompactIndex(FIELDS.length);
  const fieldOf = new Map<number, number>();
  for (const [name, id] of Object.entries(ix._fieldIds)) {
    if (!(name in FIELD_NUMBER)) throw new Error('The saved search index is malformed');
    fieldOf.set(id, FIELD_NUMBER[name as FieldName]);
  }
  const order = (lengths: number[] | undefined) => FIELDS.map((name) => lengths?.[ix._fieldIds[name]]);
  for (const [doc, id] of ix._documentIds) index.restoreDocument(doc, id, order(ix._fieldLength.get(doc)));
  index.restoreCounters(ix._nextId, ix._dirtCount, FIELDS.map((name) => ix._avgFieldLength[ix._fieldIds[name]] ?? 0));
  for (const [term, data] of ix._index) {
    for (const [fieldId, postings] of data) {
      const field = fieldOf.get(fieldId);
      if (field === undefined) throw new Error('The saved search index is malformed');
      for (const [doc, freq] of postings) index.restorePosting(field, term, doc, freq);
    }
  }
  index.orderPostings();
  index.seal();
  return index;
}

export const COMPACT_SNAPSHOT_VERSION = 2;

/** Loads a serialised index (this build's, an earlier build's snapshot or the library's own format); a malformed text throws. */
export function loadPatientIndex(json: string): PatientIndex {
  const parsed = JSON.parse(json) as unknown;
  if (!parsed || typeof parsed !== 'object') throw new Error('The saved search index is malformed');
  const { format, version, state } = parsed as { format?: unknown; version?: unknown; state?: CompactIndexState };
  if (format === SNAPSHOT_FORMAT && version === COMPACT_SNAPSHOT_VERSION) {
    if (!state || typeof state !== 'object') throw new Error('The saved search index is malformed');
    return CompactIndex.fromState(state, FIELDS.length);
  }
  return fromLibrary(loadSerializedIndex<IndexDocument>(json, INDEX_OPTIONS) as MiniSearch<unknown>);
}

export function serializeIndex(index: PatientIndex): string {
  return JSON.stringify({ format: SNAPSHOT_FORMAT, version: COMPACT_SNAPSHOT_VERSION, state: index.toState() });
}

/** True when some token of the text, once folded, holds a letter or a number. */
export function hasSearchableContent(text: string): boolean {
  return tokenize(text).some((token) => LETTER_OR_NUMBER.test(normalizeArabic(token)));
}

/** Applies one update; see the header for why each action is idempotent. */
export function applyUpdate(index: PatientIndex, action: UpdateAction, docs: readonly IndexDocument[]): void {
  if (action === 'remove') {
    for (const doc of docs) if (index.has(doc.id)) index.discard(doc.id);
    return;
  }
  // "add" and "replace" end the same way: the document indexed once, in its latest form.
  for (const doc of docs) putDocument(index, doc);
}

function queryTerms(text: string): string[] {
  return tokenize(text)
    .map(processQueryTerm)
    .filter((t): t is string => t !== null);
}

/** Ranked ids of one field's matches. */
function topIds(
  index: PatientIndex,
  text: string,
  field: keyof typeof FIELD_WEIGHTS,
  options: { prefix: boolean; fuzzy: number | false; combineWith: 'AND' | 'OR' },
  limit: number,
): string[] {
  return index.search({ terms: queryTerms(text), field: FIELD_NUMBER[field], fieldWeight: FIELD_WEIGHTS[field], limit, ...options });
}

const DIGIT_CHARS = ['0', '1', '2', '3', '4', '5', '6', '7', '8', '9'];

export type SearchLog = (context: string, fields: Record<string, unknown>) => void;

const silent: SearchLog = () => undefined;

/** The ids of the patients matching a query, best first. Logs carry the query's length and kind, never its text. */
export function searchPatients(index: PatientIndex, query: string, options: SearchOptions, log: SearchLog = silent): string[] {
  const trimmed = query.trim();
  if (trimmed === '') return [];
  const limit = options.limit ?? DEFAULT_SEARCH_LIMIT;
  const described = { queryLength: trimmed.length, searchType: options.searchType };
  if (!hasSearchableContent(trimmed)) {
    log('searchIndex.empty-content', described);
    return [];
  }
  if (index.documentCount === 0) {
    log('searchIndex.empty-index', described);
    return [];
  }
  switch (options.searchType) {
    case 'name':
      return topIds(index, trimmed, 'searchTokens', { prefix: true, fuzzy: false, combineWith: 'AND' }, limit);
    case 'phone': {
      const all = toAsciiDigits(trimmed).replace(/[^0-9]/g, '');
      // Three digits are a phone's last three: the last-four groups that end with them.
      if (all.length === 3) return topIds(index, DIGIT_CHARS.map((d) => d + all).join(' '), 'phoneLastFour', { prefix: false, fuzzy: false, combineWith: 'OR' }, limit);
      const digits = all.slice(-4);
      if (digits.length < 2) return [];
      return topIds(index, digits, 'phoneLastFour', { prefix: true, fuzzy: false, combineWith: 'OR' }, limit);
    }
    case 'clinicFileNumber':
      return topIds(index, trimmed, 'clinicFileNumber', { prefix: true, fuzzy: false, combineWith: 'OR' }, limit);
    default:
      return [];
  }
}

function usable(text: string | undefined): string {
  const trimmed = (text ?? '').trim();
  return trimmed !== '' && LETTER_OR_NUMBER.test(trimmed) ? trimmed : '';
}

/** Candidate patient ids per import row, in row order: fuzzy name, exact last four digits, exact file number. */
export function findDedupCandidates(
  index: PatientIndex,
  rows: readonly DedupCandidateRow[],
  options: DedupOptions = {},
): string[][] {
  const limit = options.limit ?? DEFAULT_DEDUP_LIMIT;
  return rows.map((row) => {
    if (index.documentCount === 0) return [];
    const found = new Set<string>();
    const collect = (ids: string[]) => ids.forEach((id) => found.add(id));
    const name = usable(row.nameQuery);
    if (name) {
      collect(topIds(index, name, 'searchTokens', { prefix: false, fuzzy: DEDUP_NAME_FUZZY, combineWith: 'OR' }, limit));
    }
    const lastFour = usable(row.phoneLastFour);
    if (lastFour) collect(topIds(index, lastFour, 'phoneLastFour', { prefix: false, fuzzy: false, combineWith: 'OR' }, limit));
    const fileNumber = usable(row.clinicFileNumber);
    if (fileNumber) {
      collect(topIds(index, fileNumber, 'clinicFileNumber', { prefix: false, fuzzy: false, combineWith: 'AND' }, limit));
    }
    return [...found].slice(0, limit);
  });
}

/**
 * The worker's state: no index until the first build (searches then see an empty one); each build
 * replaces the index whole. Requests are handled one at a time in arrival order.
 */
export class SearchIndexWorkerCore {
  private index: PatientIndex = createPatientIndex();
  /** The build fed in batches, until its end replaces the index. */
  private building: PatientIndexBuilder | null = null;

  constructor(private readonly log: SearchLog = silent) {}

  get documentCount(): number {
    return this.index.documentCount;
  }

  /** The reply to one request, or null for requests that have none (and unknown types). */
  handle(request: SearchWorkerRequest): SearchWorkerReply | null {
    try {
      return this.dispatch(request);
    } catch (err) {
      const message = err instanceof Error && err.message ? err.message : typeof err === 'string' && err ? err : UNKNOWN_WORKER_ERROR;
      return { type: 'error', message };
    }
  }

  private dispatch(request: SearchWorkerRequest): SearchWorkerReply | null {
    switch (request?.type) {
      case 'build':
        this.building = null;
        this.index = createPatientIndex(request.docs);
        return { type: 'buildDone', count: request.docs.length };
      case 'buildStart':
        this.building = new PatientIndexBuilder();
        return null;
      case 'buildAdd':
        this.building?.add(request.docs);
        return null;
      case 'buildEnd': {
        if (!this.building) return null;
        this.index = this.building.finish();
        this.building = null;
        return { type: 'buildDone', count: this.index.documentCount };
      }
      case 'buildFromCache':
        this.building = null;
        this.index = loadPatientIndex(request.json);
        return { type: 'buildDone', count: this.index.documentCount };
      case 'search':
        return {
          type: 'searchResult',
          requestId: request.requestId,
          ids: searchPatients(this.index, request.query, request.options, this.log),
        };
      case 'update':
        applyUpdate(this.index, request.action, request.docs);
        return null;
      case 'serialize':
        return { type: 'serializeResult', requestId: request.requestId, json: serializeIndex(this.index) };
      case 'dedup-candidates':
        return {
          type: 'dedupCandidatesResult',
          requestId: request.requestId,
          candidateLists: findDedupCandidates(this.index, request.rows, request.options),
        };
      default:
        return null;
    }
  }
}
