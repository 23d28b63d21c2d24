/**
 * The patient search index as the worker holds it: a full-text index over the live patients'
 * search tokens, last four phone digits and clinic file numbers, the three searches the screens
 * ask for, the duplicate-candidate look-up of the import, and the handling of one worker request.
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
import { RankedQueryEvaluator } from './rankedQuery';
import { loadSerializedIndex, serializePatientIndex, type IndexInternals } from './indexSnapshot';

export type PatientIndex = MiniSearch<IndexDocument>;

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

export const INDEX_OPTIONS: Options<IndexDocument> = {
  idField: 'id',
  fields: ['searchTokens', 'phoneLastFour', 'clinicFileNumber'],
  storeFields: [],
  tokenize,
  processTerm,
  searchOptions: { boost: { ...FIELD_WEIGHTS }, processTerm: processQueryTerm },
};

export function createPatientIndex(docs: readonly IndexDocument[] = []): PatientIndex {
  const builder = new PatientIndexBuilder();
  builder.add(docs);
  return builder.finish();
}

type TermData = Map<number, Map<number, number>>;

function distinctCount(tokens: string[]): number {
  if (tokens.length < 2) return tokens.length;
  if (tokens.length > 32) return new Set(tokens).size;
  let n = 0;
  for (let i = 0; i < tokens.length; i++) {
    let j = 0;
    while (j < i && tokens[j] !== tokens[i]) j++;
    if (j === i) n++;
  }
  return n;
}

/**
 * A first build of an empty index, fed in batches (as the database is read): the structures that
 * adding the documents one by one leaves behind (the same term tree, postings, document numbers,
 * field lengths and averages, in the same order), without a walk of the term tree per token. Terms
 * are gathered in a flat map and each goes into the tree once at the end, in the order of its first
 * appearance, which is the order the one-by-one adds insert them in; a term's folding is worked out
 * once per build. An id that comes twice sends the whole build down the one-by-one path (which
 * handles the replacement).
 */
export class PatientIndexBuilder {
  private readonly index = new MiniSearch<IndexDocument>(INDEX_OPTIONS);
  private readonly ix = this.index as unknown as IndexInternals & { _index: { set(term: string, data: TermData): unknown } };
  private readonly fieldIds = INDEX_OPTIONS.fields.map((f) => this.ix._fieldIds[f]);
  private readonly terms = new Map<string, TermData>();
  private readonly folded = new Map<string, string | string[] | null>();
  private readonly fieldTerms: string[] = [];
  private readonly fieldCounts: number[] = [];
  private readonly all: IndexDocument[] = [];
  private duplicate = false;

  add(docs: readonly IndexDocument[]): void {
    for (const doc of docs) {
      this.all.push(doc);
      if (this.duplicate) continue;
      if (this.ix._idToShortId.has(doc.id)) this.duplicate = true;
      else this.addOne(doc);
    }
  }

  finish(): PatientIndex {
    if (this.duplicate) {
      const index = new MiniSearch<IndexDocument>(INDEX_OPTIONS);
      addDocuments(index, this.all);
      return index;
    }
    for (const [term, data] of this.terms) this.ix._index.set(term, data);
    return this.index;
  }

  private addOne(doc: IndexDocument): void {
    const { ix, fieldIds, terms, folded, fieldTerms, fieldCounts } = this;
    const fields = INDEX_OPTIONS.fields;
    const shortId = ix._nextId;
    ix._idToShortId.set(doc.id, shortId);
    ix._documentIds.set(shortId, doc.id);
    ix._documentCount += 1;
    ix._nextId += 1;
    const count = ix._documentCount - 1;
    for (let f = 0; f < fields.length; f++) {
      const value = (doc as unknown as Record<string, unknown>)[fields[f]];
      if (value == null) continue;
      const fieldId = fieldIds[f];
      const tokens = tokenize(String(value));
      const length = distinctCount(tokens);
      let lengths = ix._fieldLength.get(shortId);
      if (!lengths) ix._fieldLength.set(shortId, (lengths = []));
      lengths[fieldId] = length;
      ix._avgFieldLength[fieldId] = ((ix._avgFieldLength[fieldId] || 0) * count + length) / (count + 1);
      // The field's terms with their counts in order of appearance, then one posting each; a
      // name's few tokens are compared in a loop, a long field's counted in a map.
      let n = 0;
      const counts = tokens.length > 32 ? new Map<string, number>() : null;
      for (const token of tokens) {
        let processed = folded.get(token);
        if (processed === undefined) folded.set(token, (processed = processTerm(token)));
        if (!processed) continue;
        // A word with its article gives two terms, in the order the library adds them.
        const many = typeof processed === 'string' ? null : processed;
        for (let j = 0, m = many ? many.length : 1; j < m; j++) {
          const term = many ? many[j] : (processed as string);
          if (counts) {
            counts.set(term, (counts.get(term) ?? 0) + 1);
            continue;
          }
          let k = 0;
          while (k < n && fieldTerms[k] !== term) k++;
          if (k < n) fieldCounts[k]++;
          else {
            fieldTerms[n] = term;
            fieldCounts[n++] = 1;
          }
        }
      }
      if (counts) {
        for (const [term, c] of counts) {
          fieldTerms[n] = term;
          fieldCounts[n++] = c;
        }
      }
      for (let k = 0; k < n; k++) {
        const term = fieldTerms[k];
        let data = terms.get(term);
        if (!data) terms.set(term, (data = new Map()));
        const postings = data.get(fieldId);
        if (!postings) data.set(fieldId, new Map([[shortId, fieldCounts[k]]]));
        else postings.set(shortId, fieldCounts[k]);
      }
    }
  }
}

/** Loads a serialised index (this build's snapshot or the library's own format); a malformed text throws. */
export function loadPatientIndex(json: string): PatientIndex {
  return loadSerializedIndex<IndexDocument>(json, INDEX_OPTIONS);
}

export function serializeIndex(index: PatientIndex): string {
  return serializePatientIndex(index as MiniSearch<unknown>);
}

/** True when some token of the text, once folded, holds a letter or a number. */
export function hasSearchableContent(text: string): boolean {
  return tokenize(text).some((token) => LETTER_OR_NUMBER.test(normalizeArabic(token)));
}

function addDocuments(index: PatientIndex, docs: readonly IndexDocument[]): void {
  for (const doc of docs) {
    if (index.has(doc.id)) index.discard(doc.id);
    index.add(doc);
  }
}

/** Applies one update; see the header for why each action is idempotent. */
export function applyUpdate(index: PatientIndex, action: UpdateAction, docs: readonly IndexDocument[]): void {
  if (action === 'remove') {
    for (const doc of docs) if (index.has(doc.id)) index.discard(doc.id);
    return;
  }
  // "add" and "replace" end the same way: the document indexed once, in its latest form.
  addDocuments(index, docs);
}

function queryTerms(text: string): string[] {
  return tokenize(text)
    .map(processQueryTerm)
    .filter((t): t is string => t !== null);
}

const evaluators = new WeakMap<PatientIndex, RankedQueryEvaluator>();

/** Ranked ids of one field's matches; see rankedQuery for why the library's own search is not used. */
function topIds(
  index: PatientIndex,
  text: string,
  field: keyof typeof FIELD_WEIGHTS,
  options: { prefix: boolean; fuzzy: number | false; combineWith: 'AND' | 'OR' },
  limit: number,
): string[] {
  let evaluator = evaluators.get(index);
  if (!evaluator) {
    evaluator = new RankedQueryEvaluator();
    evaluators.set(index, evaluator);
  }
  return evaluator.run(index as MiniSearch<unknown>, { terms: queryTerms(text), field, fieldWeight: FIELD_WEIGHTS[field], limit, ...options });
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
