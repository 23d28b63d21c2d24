/**
 * The patient index in compact form: per field a dictionary of terms (a map to term numbers, and
 * the same terms sorted, for prefix and fuzzy look-ups by range), per term one flat list of its
 * postings (document number × 16 + frequency), and per document its id and field lengths in typed
 * arrays. It ranks as the full-text library the index used to be (BM25 with the same constants,
 * field weights, reduced weights for prefix and fuzzy matches). A document taken out leaves its
 * postings behind until enough have gathered (they are skipped, and not counted in a term's
 * frequency), as the library did.
 *
 * The library kept a map per term and field and a tree of maps over the terms: at 200,000
 * patients, whose names and numbers are mostly terms of their own, that was 800–940 MB of the web
 * process. The same index here is a tenth of that.
 */

/** Where a field lacks a value its length is the field's average, as in the library. */
const NO_LENGTH = 0xffffffff;
/** Frequencies from 15 up are kept beside the postings (a name with one word 15 times is rare). */
const FREQ_BITS = 16;
const FREQ_CAP = FREQ_BITS - 1;

const BM25 = { k: 1.2, b: 0.7, d: 0.5 };
const PREFIX_WEIGHT = 0.375;
const FUZZY_WEIGHT = 0.45;
const MAX_FUZZY = 6;
/** Postings of removed documents are cleared once at least 20 have gathered and they are a tenth. */
const VACUUM_MIN_DIRT = 20;
const VACUUM_MIN_FACTOR = 0.1;

export interface RankedQuery {
  terms: string[];
  field: number;
  fieldWeight: number;
  prefix: boolean;
  /** Edit distance as a fraction of the term length (rounded, at most 6), or false. */
  fuzzy: number | false;
  combineWith: 'AND' | 'OR';
  limit: number;
}

export interface TokenizedField {
  /** The field's distinct tokens as split (before folding): the field's length. */
  length: number;
  /** Its terms with their counts, in order of first appearance. */
  terms: Map<string, number>;
}

/** One field's terms. */
export class FieldTerms {
  readonly ids = new Map<string, number>();
  terms: string[] = [];
  /** Per term number: document × 16 + min(frequency, 15). */
  postings: number[][] = [];
  /** "term document" → the frequency, for frequencies from 15 up. */
  readonly highFreq = new Map<string, number>();
  /** The terms in code-unit order; null until the first build ends (sorted once then). */
  sorted: string[] | null = null;

  termNumber(term: string): number {
    let id = this.ids.get(term);
    if (id === undefined) {
      id = this.terms.length;
      this.ids.set(term, id);
      this.terms.push(term);
      this.postings.push([]);
      if (this.sorted) this.sorted.splice(lowerBound(this.sorted, term), 0, term);
    }
    return id;
  }

  post(term: string, doc: number, freq: number): void {
    const id = this.termNumber(term);
    this.postings[id].push(doc * FREQ_BITS + Math.min(freq, FREQ_CAP));
    if (freq >= FREQ_CAP) this.highFreq.set(`${id} ${doc}`, freq);
  }

  frequency(id: number, posting: number): number {
    const low = posting % FREQ_BITS;
    return low < FREQ_CAP ? low : (this.highFreq.get(`${id} ${(posting - low) / FREQ_BITS}`) ?? low);
  }

  sort(): void {
    this.sorted = [...this.terms].sort(compareCodeUnits);
  }

  /** Puts each term's postings in document order (as adding leaves them) where a loaded form did not. */
  orderPostings(): void {
    for (const list of this.postings) {
      for (let k = 1; k < list.length; k++) {
        if (list[k - 1] > list[k]) {
          list.sort((a, b) => a - b);
          break;
        }
      }
    }
  }

  /** Drops the postings of documents no longer live, and the terms left without any. */
  vacuum(live: (doc: number) => boolean): void {
    const terms: string[] = [];
    const postings: number[][] = [];
    const high = new Map(this.highFreq);
    this.ids.clear();
    this.highFreq.clear();
    for (let id = 0; id < this.terms.length; id++) {
      const kept = this.postings[id].filter((p) => live(Math.floor(p / FREQ_BITS)));
      if (kept.length === 0) continue;
      const next = terms.length;
      this.ids.set(this.terms[id], next);
      terms.push(this.terms[id]);
      postings.push(kept);
      for (const p of kept) {
        if (p % FREQ_BITS !== FREQ_CAP) continue;
        const doc = Math.floor(p / FREQ_BITS);
        const freq = high.get(`${id} ${doc}`);
        if (freq !== undefined) this.highFreq.set(`${next} ${doc}`, freq);
      }
    }
    this.terms = terms;
    this.postings = postings;
    if (this.sorted) this.sort();
  }
}

function compareCodeUnits(a: string, b: string): number {
  return a < b ? -1 : a > b ? 1 : 0;
}

/** The first position of an ascending list (terms, postings) whose entry is not below `value`. */
function lowerBound<T extends string | number>(sorted: readonly T[], value: T, from = 0): number {
  let lo = from;
  let hi = sorted.length;
  while (lo < hi) {
    const mid = (lo + hi) >>> 1;
    if (sorted[mid] < value) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}

/** The first position from `from` (at or above `stem`) whose term does not start with `stem`. */
function pastStem(sorted: readonly string[], stem: string, from: number): number {
  let lo = from;
  let hi = sorted.length;
  while (lo < hi) {
    const mid = (lo + hi) >>> 1;
    if (sorted[mid].startsWith(stem)) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}

/**
 * Every term within `maxDistance` edits (insertions, deletions, substitutions of code units) of
 * `query`, with its distance: the sorted terms walked as a trie would be, the rows of the edit
 * table shared by terms with a common beginning, and a beginning already too far skipped whole.
 */
export function fuzzyTerms(sorted: readonly string[], query: string, maxDistance: number, visit: (term: string, distance: number) => void): void {
  const m = query.length;
  const maxLength = m + maxDistance;
  const rows: Int32Array[] = Array.from({ length: maxLength + 1 }, () => new Int32Array(m + 1));
  for (let j = 0; j <= m; j++) rows[0][j] = j;
  let previous = '';
  let valid = 0;
  let i = 0;
  while (i < sorted.length) {
    const term = sorted[i];
    let r = 0;
    const shared = Math.min(valid, term.length, previous.length);
    while (r < shared && term.charCodeAt(r) === previous.charCodeAt(r)) r++;
    const upto = Math.min(term.length, maxLength);
    let pruned = false;
    while (r < upto) {
      const c = term.charCodeAt(r);
      const above = rows[r];
      const row = rows[r + 1];
      row[0] = r + 1;
      let least = row[0];
      for (let j = 1; j <= m; j++) {
        const v = Math.min(above[j] + 1, row[j - 1] + 1, above[j - 1] + (query.charCodeAt(j - 1) === c ? 0 : 1));
        row[j] = v;
        if (v < least) least = v;
      }
      r++;
      if (least > maxDistance) {
        pruned = true;
        break;
      }
    }
    previous = term;
    valid = r;
    if (pruned || term.length > maxLength) {
      // Every term that begins as this one did so far is as far or farther.
      i = pastStem(sorted, term.slice(0, r), i + 1);
      continue;
    }
    const distance = rows[term.length][m];
    if (distance <= maxDistance) visit(term, distance);
    i++;
  }
}

/** A growable array of unsigned 32-bit numbers. */
class Lengths {
  data = new Uint32Array(1024);
  ensure(n: number) {
    if (n <= this.data.length) return;
    const next = new Uint32Array(Math.max(n, this.data.length * 2));
    next.set(this.data);
    this.data = next;
  }
}

export interface CompactIndexState {
  fieldCount: number;
  nextId: number;
  documentCount: number;
  dirtCount: number;
  averageFieldLength: number[];
  /** Per document number: its id, or null once removed. */
  ids: (string | null)[];
  /** Per field, per document number: its length (NO_LENGTH where the field had no value). */
  lengths: number[][];
  fields: { terms: string[]; postings: number[][]; highFreq: [string, number][] }[];
}

export class CompactIndex {
  private readonly fields: FieldTerms[];
  private readonly lengths: Lengths[];
  private ids: (string | undefined)[] = [];
  private readonly shortIds = new Map<string, number>();
  private avg: number[];
  private nextId = 0;
  private count = 0;
  private dirt = 0;
  /** Bumped by every change: the cached length terms of BM25 are taken again after one. */
  private version = 0;
  private readonly evaluator = new RankedQueryEvaluator();

  constructor(readonly fieldCount: number) {
    this.fields = Array.from({ length: fieldCount }, () => new FieldTerms());
    this.lengths = Array.from({ length: fieldCount }, () => new Lengths());
    this.avg = new Array<number>(fieldCount).fill(0);
  }

  get documentCount(): number {
    return this.count;
  }

  get dirtCount(): number {
    return this.dirt;
  }

  has(id: string): boolean {
    return this.shortIds.has(id);
  }

  /** Adds a document not in the index; a field is null where the document has no value. */
  add(id: string, fields: readonly (TokenizedField | null)[]): void {
    if (this.shortIds.has(id)) throw new Error(`Duplicate id ${id}`);
    const doc = this.nextId++;
    this.ids[doc] = id;
    this.shortIds.set(id, doc);
    this.count += 1;
    const before = this.count - 1;
    for (let f = 0; f < this.fieldCount; f++) {
      const lengths = this.lengths[f];
      lengths.ensure(doc + 1);
      const field = fields[f];
      if (!field) {
        lengths.data[doc] = NO_LENGTH;
        continue;
      }
      lengths.data[doc] = field.length;
      this.avg[f] = ((this.avg[f] || 0) * before + field.length) / (before + 1);
      for (const [term, freq] of field.terms) this.fields[f].post(term, doc, freq);
    }
    this.version += 1;
  }

  /** Takes a document out; its postings stay (and count) until the next vacuum. */
  discard(id: string): void {
    const doc = this.shortIds.get(id);
    if (doc === undefined) throw new Error(`No document ${id}`);
    for (let f = 0; f < this.fieldCount; f++) {
      const length = this.lengths[f].data[doc];
      if (length === NO_LENGTH) continue;
      if (this.count === 1) this.avg[f] = 0;
      else this.avg[f] = (this.avg[f] * this.count - length) / (this.count - 1);
    }
    this.shortIds.delete(id);
    this.ids[doc] = undefined;
    this.count -= 1;
    this.dirt += 1;
    this.version += 1;
    if (this.dirt >= VACUUM_MIN_DIRT && this.dirt / (1 + this.count + this.dirt) >= VACUUM_MIN_FACTOR) this.vacuum();
  }

  vacuum(): void {
    const live = (doc: number) => this.ids[doc] !== undefined;
    for (const field of this.fields) field.vacuum(live);
    this.dirt = 0;
    this.version += 1;
  }

  /** Sorts the terms once a first build has put them all in. */
  seal(): void {
    for (const field of this.fields) if (!field.sorted) field.sort();
  }

  search(query: RankedQuery): string[] {
    this.seal();
    return this.evaluator.run(this, query).map((doc) => this.ids[doc] as string);
  }

  /** For the evaluator. */
  internals() {
    return { fields: this.fields, lengths: this.lengths, ids: this.ids, avg: this.avg, nextId: this.nextId, count: this.count, version: this.version };
  }

  toState(): CompactIndexState {
    return {
      fieldCount: this.fieldCount,
      nextId: this.nextId,
      documentCount: this.count,
      dirtCount: this.dirt,
      averageFieldLength: [...this.avg],
      ids: Array.from({ length: this.nextId }, (_, doc) => this.ids[doc] ?? null),
      lengths: this.lengths.map((l) => Array.from(l.data.subarray(0, this.nextId))),
      fields: this.fields.map((f) => ({ terms: f.terms, postings: f.postings, highFreq: [...f.highFreq] })),
    };
  }

  /** An index from its state, as toState gave it (checked: a malformed state throws). */
  static fromState(s: CompactIndexState, fieldCount: number): CompactIndex {
    const bad = () => {
      throw new Error('The saved search index is malformed');
    };
    if (s.fieldCount !== fieldCount || !Number.isInteger(s.nextId) || !Array.isArray(s.ids) || s.ids.length !== s.nextId) bad();
    if (!Array.isArray(s.lengths) || s.lengths.length !== fieldCount || !Array.isArray(s.fields) || s.fields.length !== fieldCount) bad();
    if (!Array.isArray(s.averageFieldLength) || s.averageFieldLength.length !== fieldCount || typeof s.dirtCount !== 'number') bad();
    const index = new CompactIndex(fieldCount);
    index.nextId = s.nextId;
    index.dirt = s.dirtCount;
    index.avg = s.averageFieldLength.map(Number);
    s.ids.forEach((id, doc) => {
      if (id === null) return;
      if (typeof id !== 'string' || index.shortIds.has(id)) bad();
      index.ids[doc] = id;
      index.shortIds.set(id, doc);
    });
    index.count = index.shortIds.size;
    if (index.count !== s.documentCount) bad();
    s.lengths.forEach((row, f) => {
      if (!Array.isArray(row) || row.length !== s.nextId) bad();
      index.lengths[f].ensure(s.nextId);
      index.lengths[f].data.set(row);
    });
    s.fields.forEach((field, f) => {
      const target = index.fields[f];
      if (!field || !Array.isArray(field.terms) || !Array.isArray(field.postings) || field.terms.length !== field.postings.length) bad();
      field.terms.forEach((term, id) => {
        const postings = field.postings[id];
        if (typeof term !== 'string' || target.ids.has(term) || !Array.isArray(postings)) bad();
        for (const p of postings) if (!Number.isInteger(p) || p < 0 || Math.floor(p / FREQ_BITS) >= s.nextId) bad();
        target.ids.set(term, id);
      });
      target.terms = field.terms;
      target.postings = field.postings;
      target.orderPostings();
      for (const entry of field.highFreq ?? []) {
        if (!Array.isArray(entry) || typeof entry[0] !== 'string' || typeof entry[1] !== 'number') bad();
        target.highFreq.set(entry[0], entry[1]);
      }
    });
    index.seal();
    return index;
  }

  /** Puts one posting in, for an index carried over from the library's own form (then orderPostings). */
  restorePosting(field: number, term: string, doc: number, freq: number): void {
    this.fields[field].post(term, doc, freq);
  }

  /** Each term's postings in document order, as the evaluator's look-ups need them. */
  orderPostings(): void {
    for (const field of this.fields) field.orderPostings();
  }

  /** Puts one document's number, id and lengths in, for an index carried over from the library's own form. */
  restoreDocument(doc: number, id: string | null, lengths: readonly (number | undefined)[]): void {
    this.nextId = Math.max(this.nextId, doc + 1);
    if (id !== null) {
      this.ids[doc] = id;
      this.shortIds.set(id, doc);
      this.count = this.shortIds.size;
    }
    for (let f = 0; f < this.fieldCount; f++) {
      this.lengths[f].ensure(doc + 1);
      this.lengths[f].data[doc] = lengths[f] ?? NO_LENGTH;
    }
  }

  restoreCounters(nextId: number, dirt: number, avg: readonly number[]): void {
    this.nextId = Math.max(this.nextId, nextId);
    for (const l of this.lengths) l.ensure(this.nextId);
    this.dirt = dirt;
    this.avg = avg.map((a) => a || 0);
    this.version += 1;
  }
}

/** A term list of a query term: the term number, and the weight of its kind of match. */
interface Expansion {
  id: number;
  weight: number;
}

/**
 * Scratch arrays reused from one search to the next, and per field each document's length term
 * of BM25 (-1 for a number no live document has), taken again once the index has changed: a
 * prefix of one letter reads most postings. Keeps only the best `limit` documents.
 *
 * A query whose terms must all match is scored only over the documents of its rarest term (a name
 * with the patient's number: the number's few documents, not the tens of thousands of a common
 * first name): a longer list is then searched for those documents (its postings are in document
 * order) instead of read whole. The scores are the same sums in the same order.
 */
class RankedQueryEvaluator {
  private scores = new Float64Array(0);
  private matched = new Int32Array(0);
  private stamp = new Int32Array(0);
  /** Documents that may match all the terms of an AND query: marked with `candidateMark`. */
  private candidate = new Int32Array(0);
  private candidateMark = 0;
  private norms = new Map<number, { version: number; avg: number; norm: Float64Array }>();

  private lengthNorms(ix: ReturnType<CompactIndex['internals']>, field: number, avgLength: number): Float64Array {
    const kept = this.norms.get(field);
    if (kept && kept.version === ix.version && kept.avg === avgLength) return kept.norm;
    const norm = new Float64Array(ix.nextId + 1).fill(-1);
    const lengths = ix.lengths[field].data;
    for (let doc = 0; doc < ix.nextId; doc++) {
      if (ix.ids[doc] === undefined) continue;
      const length = lengths[doc] === NO_LENGTH ? avgLength : lengths[doc];
      norm[doc] = BM25.k * (1 - BM25.b + (BM25.b * length) / avgLength);
    }
    this.norms.set(field, { version: ix.version, avg: avgLength, norm });
    return norm;
  }

  private ensure(size: number) {
    if (this.scores.length >= size) return;
    const n = Math.max(size, this.scores.length * 2, 1024);
    this.scores = new Float64Array(n);
    this.matched = new Int32Array(n);
    this.stamp = new Int32Array(n);
    this.candidate = new Int32Array(n);
    this.candidateMark = 0;
  }

  run(index: CompactIndex, query: RankedQuery): number[] {
    const ix = index.internals();
    const terms = ix.fields[query.field];
    if (!terms || query.terms.length === 0 || query.limit <= 0) return [];
    this.ensure(ix.nextId + 1);
    const { scores, matched, stamp } = this;
    const touched: number[] = [];
    const avgLength = ix.avg[query.field] || 1;
    const total = ix.count;
    const norm = this.lengthNorms(ix, query.field, avgLength);
    const sorted = terms.sorted ?? [];
    const dirty = index.dirtCount > 0;

    // Each query term's lists: the term itself, then its longer forms, then its near spellings.
    const expansions: Expansion[][] = query.terms.map((term) => {
      const lists: Expansion[] = [];
      const exact = terms.ids.get(term);
      if (exact !== undefined) lists.push({ id: exact, weight: 1 });
      const prefixed = new Set<string>();
      if (query.prefix) {
        for (let k = lowerBound(sorted, term); k < sorted.length && sorted[k].startsWith(term); k++) {
          const derived = sorted[k];
          const distance = derived.length - term.length;
          if (distance === 0) continue;
          prefixed.add(derived);
          const id = terms.ids.get(derived);
          if (id !== undefined) lists.push({ id, weight: (PREFIX_WEIGHT * derived.length) / (derived.length + 0.3 * distance) });
        }
      }
      if (query.fuzzy !== false) {
        fuzzyTerms(sorted, term, Math.min(MAX_FUZZY, Math.round(term.length * query.fuzzy)), (derived, distance) => {
          if (distance === 0 || prefixed.has(derived)) return;
          const id = terms.ids.get(derived);
          if (id !== undefined) lists.push({ id, weight: (FUZZY_WEIGHT * derived.length) / (derived.length + distance) });
        });
      }
      return lists;
    });

    // All terms must match: only the rarest term's documents can, when it is much the rarest.
    let candidates: number[] | null = null;
    if (query.combineWith === 'AND' && expansions.length > 1) {
      const sizes = expansions.map((lists) => lists.reduce((sum, e) => sum + terms.postings[e.id].length, 0));
      const rarest = sizes.indexOf(Math.min(...sizes));
      const rest = sizes.reduce((sum, n) => sum + n, 0) - sizes[rarest];
      if (sizes[rarest] * 4 < rest) {
        this.candidateMark += 1;
        const mark = this.candidateMark;
        const { candidate } = this;
        candidates = [];
        for (const e of expansions[rarest]) {
          for (const posting of terms.postings[e.id]) {
            const doc = Math.floor(posting / FREQ_BITS);
            if (candidate[doc] !== mark) {
              candidate[doc] = mark;
              candidates.push(doc);
            }
          }
        }
        candidates.sort((a, b) => a - b);
      }
    }
    const mark = this.candidateMark;
    const { candidate } = this;

    const scorePosting = (id: number, posting: number, factor: number, termNo: number) => {
      const doc = Math.floor(posting / FREQ_BITS);
      const n = doc < norm.length ? norm[doc] : -1;
      if (n < 0) return;
      const freq = terms.frequency(id, posting);
      const s = factor * (BM25.d + (freq * (BM25.k + 1)) / (freq + n));
      if (matched[doc] === 0 && stamp[doc] === 0) touched.push(doc);
      if (stamp[doc] !== termNo) {
        stamp[doc] = termNo;
        matched[doc] += 1;
      }
      scores[doc] += s;
    };

    const score = ({ id, weight }: Expansion, termNo: number) => {
      const postings = terms.postings[id];
      // A term's frequency counts the live documents only (the postings of removed ones wait for a vacuum).
      let matching = postings.length;
      if (dirty) for (let k = 0; k < postings.length; k++) if (norm[Math.floor(postings[k] / FREQ_BITS)] < 0) matching -= 1;
      const factor = weight * query.fieldWeight * Math.log(1 + (total - matching + 0.5) / (matching + 0.5));
      if (candidates === null) {
        for (let k = 0; k < postings.length; k++) scorePosting(id, postings[k], factor, termNo);
      } else if (postings.length > candidates.length * 16) {
        // Looked up document by document: a document has at most one posting in a list.
        for (const doc of candidates) {
          const at = lowerBound(postings, doc * FREQ_BITS);
          if (at < postings.length && Math.floor(postings[at] / FREQ_BITS) === doc) scorePosting(id, postings[at], factor, termNo);
        }
      } else {
        for (let k = 0; k < postings.length; k++) if (candidate[Math.floor(postings[k] / FREQ_BITS)] === mark) scorePosting(id, postings[k], factor, termNo);
      }
    };

    expansions.forEach((lists, i) => {
      for (const e of lists) score(e, i + 1);
    });

    // The best `limit`: score times the number of query terms matched, ties to the older entry.
    const needed = query.combineWith === 'AND' ? query.terms.length : 1;
    const top: { id: number; s: number }[] = [];
    for (const doc of touched) {
      const count = matched[doc];
      const s = scores[doc] * count;
      scores[doc] = 0;
      matched[doc] = 0;
      stamp[doc] = 0;
      if (count < needed) continue;
      if (top.length === query.limit && !(s > top[top.length - 1].s || (s === top[top.length - 1].s && doc < top[top.length - 1].id))) continue;
      let at = top.length;
      while (at > 0 && (top[at - 1].s < s || (top[at - 1].s === s && top[at - 1].id > doc))) at -= 1;
      top.splice(at, 0, { id: doc, s });
      if (top.length > query.limit) top.pop();
    }
    return top.map((t) => t.id);
  }
}
