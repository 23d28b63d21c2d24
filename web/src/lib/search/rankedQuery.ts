/**
 * The query evaluation of the patient index: the same BM25 ranking, field weights and reduced
 * weights for prefix and fuzzy matches as the full-text library's own search, computed into
 * reused typed arrays over the library's term tree and postings, keeping only the best `limit`.
 *
 * The library's own search builds one result object per matching document with its matched terms;
 * a one-letter prefix over 200,000 patients touches most of them, which made a search take
 * hundreds of milliseconds. The index itself (building, updates, serialisation, the term tree with
 * its prefix and fuzzy look-ups) stays the library's.
 */

import type MiniSearch from 'minisearch';

type Postings = Map<number, number>;
type FieldTermData = Map<number, Postings>;

/** The parts of the pinned library's index that the evaluation reads. */
interface IndexInternals {
  _index: {
    get(term: string): FieldTermData | undefined;
    atPrefix(prefix: string): Iterable<[string, FieldTermData]>;
    fuzzyGet(term: string, maxDistance: number): Map<string, [FieldTermData, number]>;
  };
  _documentIds: Map<number, string>;
  _fieldIds: Record<string, number>;
  _fieldLength: Map<number, number[]>;
  _avgFieldLength: number[];
  _documentCount: number;
  _nextId: number;
}

const BM25 = { k: 1.2, b: 0.7, d: 0.5 };
const PREFIX_WEIGHT = 0.375;
const FUZZY_WEIGHT = 0.45;
const MAX_FUZZY = 6;

export interface RankedQuery {
  terms: string[];
  field: string;
  fieldWeight: number;
  prefix: boolean;
  /** Edit distance as a fraction of the term length (rounded, at most 6), or false. */
  fuzzy: number | false;
  combineWith: 'AND' | 'OR';
  limit: number;
}

/**
 * Scratch arrays reused from one search to the next (one evaluator per index holder), and per field
 * each document's length term of BM25 (-1 for a number no live document has), taken again once the
 * index has changed: a prefix of one letter reads most postings, and two map look-ups per posting
 * were most of its time.
 */
export class RankedQueryEvaluator {
  private scores = new Float64Array(0);
  private matched = new Int32Array(0);
  private stamp = new Int32Array(0);
  private norms = new Map<number, { nextId: number; count: number; avg: number; norm: Float64Array }>();

  private lengthNorms(ix: IndexInternals, fieldId: number, avgLength: number): Float64Array {
    const kept = this.norms.get(fieldId);
    if (kept && kept.nextId === ix._nextId && kept.count === ix._documentCount && kept.avg === avgLength) return kept.norm;
    const norm = new Float64Array(ix._nextId + 1).fill(-1);
    for (const docId of ix._documentIds.keys()) {
      const length = ix._fieldLength.get(docId)?.[fieldId] ?? avgLength;
      norm[docId] = BM25.k * (1 - BM25.b + (BM25.b * length) / avgLength);
    }
    this.norms.set(fieldId, { nextId: ix._nextId, count: ix._documentCount, avg: avgLength, norm });
    return norm;
  }

  private ensure(size: number) {
    if (this.scores.length >= size) return;
    const n = Math.max(size, this.scores.length * 2, 1024);
    this.scores = new Float64Array(n);
    this.matched = new Int32Array(n);
    this.stamp = new Int32Array(n);
  }

  run(index: MiniSearch<unknown>, query: RankedQuery): string[] {
    const ix = index as unknown as IndexInternals;
    const fieldId = ix._fieldIds[query.field];
    if (fieldId === undefined || query.terms.length === 0 || query.limit <= 0) return [];
    this.ensure(ix._nextId + 1);
    const { scores, matched, stamp } = this;
    const touched: number[] = [];
    const avgLength = ix._avgFieldLength[fieldId] || 1;
    const total = ix._documentCount;
    const norm = this.lengthNorms(ix, fieldId, avgLength);

    const score = (data: FieldTermData | undefined, weight: number, termNo: number) => {
      const postings = data?.get(fieldId);
      if (!postings) return;
      const matching = postings.size;
      const factor = weight * query.fieldWeight * Math.log(1 + (total - matching + 0.5) / (matching + 0.5));
      postings.forEach((freq, docId) => {
        const n = docId < norm.length ? norm[docId] : -1;
        if (n < 0) return;
        const s = factor * (BM25.d + (freq * (BM25.k + 1)) / (freq + n));
        if (matched[docId] === 0 && stamp[docId] === 0) touched.push(docId);
        if (stamp[docId] !== termNo) {
          stamp[docId] = termNo;
          matched[docId] += 1;
        }
        scores[docId] += s;
      });
    };

    query.terms.forEach((term, i) => {
      const termNo = i + 1;
      score(ix._index.get(term), 1, termNo);
      const fuzzyHits =
        query.fuzzy !== false ? ix._index.fuzzyGet(term, Math.min(MAX_FUZZY, Math.round(term.length * query.fuzzy))) : null;
      if (query.prefix) {
        for (const [derived, data] of ix._index.atPrefix(term)) {
          const distance = derived.length - term.length;
          if (distance === 0) continue;
          fuzzyHits?.delete(derived);
          score(data, (PREFIX_WEIGHT * derived.length) / (derived.length + 0.3 * distance), termNo);
        }
      }
      if (fuzzyHits) {
        for (const [derived, [data, distance]] of fuzzyHits) {
          if (distance === 0) continue;
          score(data, (FUZZY_WEIGHT * derived.length) / (derived.length + distance), termNo);
        }
      }
    });

    // The best `limit`: score times the number of query terms matched, ties to the older entry.
    const needed = query.combineWith === 'AND' ? query.terms.length : 1;
    const top: { id: number; s: number }[] = [];
    for (const docId of touched) {
      const count = matched[docId];
      const s = scores[docId] * count;
      scores[docId] = 0;
      matched[docId] = 0;
      stamp[docId] = 0;
      if (count < needed) continue;
      if (top.length === query.limit && !(s > top[top.length - 1].s || (s === top[top.length - 1].s && docId < top[top.length - 1].id))) continue;
      let at = top.length;
      while (at > 0 && (top[at - 1].s < s || (top[at - 1].s === s && top[at - 1].id > docId))) at -= 1;
      top.splice(at, 0, { id: docId, s });
      if (top.length > query.limit) top.pop();
    }
    return top.map((t) => ix._documentIds.get(t.id) as string);
  }
}
