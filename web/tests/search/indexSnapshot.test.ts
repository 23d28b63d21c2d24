// The serialised patient index: what a load gives back searches and updates exactly as the index it
// was written from, texts of the library's own format still load, and broken texts are refused.
import { describe, expect, it } from 'vitest';
import { samplePatient, sampleQueries, seededRandom } from '../../e2e/patients-fixture/samplePatients';
import {
  applyUpdate,
  createPatientIndex,
  findDedupCandidates,
  loadPatientIndex,
  searchPatients,
  serializeIndex,
  type PatientIndex,
} from '../../src/lib/search/searchIndex';
import type { IndexDocument } from '../../src/lib/search/protocol';

function clinic(count: number): IndexDocument[] {
  const rnd = seededRandom(41);
  return Array.from({ length: count }, (_, i) => {
    const p = samplePatient(i, rnd, { now: 0 });
    return { id: p.id, searchTokens: p.searchTokens, phoneLastFour: p.phoneLastFour, clinicFileNumber: p.clinicFileNumber ?? '' };
  });
}

const QUERIES = sampleQueries(200, 3);

function answers(index: PatientIndex): string[][] {
  const out = QUERIES.map(({ query, searchType }) => searchPatients(index, query, { searchType, limit: 50 }));
  out.push(...findDedupCandidates(index, QUERIES.slice(0, 20).map((q) => ({ nameQuery: q.query, phoneLastFour: '', clinicFileNumber: '' }))));
  out.push(searchPatients(index, 'F-10', { searchType: 'clinicFileNumber', limit: 50 }));
  return out;
}

describe('serialised patient index', () => {
  const docs = clinic(2000);

  it('loads to an index that answers and updates as the one it was written from', () => {
    const index = createPatientIndex(docs);
    // Removed, re-added and replaced patients leave gaps and postings of discarded numbers behind.
    applyUpdate(index, 'remove', docs.slice(10, 40));
    applyUpdate(index, 'add', docs.slice(20, 25));
    applyUpdate(index, 'replace', [{ ...docs[50], searchTokens: 'محمد محمد محمد' }]);
    const loaded = loadPatientIndex(serializeIndex(index));
    expect(loaded.documentCount).toBe(index.documentCount);
    expect(answers(loaded)).toEqual(answers(index));
    expect(searchPatients(loaded, 'محمد محمد', { searchType: 'name' })[0]).toBe(docs[50].id);
    for (const ix of [index, loaded]) {
      applyUpdate(ix, 'remove', docs.slice(100, 110));
      applyUpdate(ix, 'add', [{ ...docs[5], id: 'new-1' }]);
    }
    expect(answers(loaded)).toEqual(answers(index));
    expect(serializeIndex(loaded)).toBe(serializeIndex(index));
  });

  it("loads the library's own format, as earlier builds wrote it", () => {
    const index = createPatientIndex(docs);
    expect(answers(loadPatientIndex(JSON.stringify(index)))).toEqual(answers(index));
  });

  it.each([
    ['not JSON', '{not json'],
    ['not an object', '7'],
    ['another version', JSON.stringify({ format: 'morvid-patient-index', version: 99 })],
    ['missing members', JSON.stringify({ format: 'morvid-patient-index', version: 1, documentCount: 1 })],
  ])('refuses %s', (_label, text) => {
    expect(() => loadPatientIndex(text)).toThrow();
  });

  it('refuses a snapshot whose parts do not fit together', () => {
    const good = JSON.parse(serializeIndex(createPatientIndex(docs.slice(0, 5))));
    const broken = [
      { ...good, ids: good.ids.slice(1) },
      { ...good, fieldLength: good.fieldLength.map(() => [1]) },
      { ...good, fieldIds: { searchTokens: 2, phoneLastFour: 1, clinicFileNumber: 0 } },
      { ...good, tree: ['a'] },
      { ...good, tree: ['', [0, [1], [5, 2]]] },
    ];
    for (const s of broken) expect(() => loadPatientIndex(JSON.stringify(s))).toThrow();
  });
});
