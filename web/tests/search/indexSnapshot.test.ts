// The serialised patient index: what a load gives back searches and updates exactly as the index it
// was written from, texts of the library's own format still load, and broken texts are refused.
import { describe, expect, it } from 'vitest';
import { samplePatient, sampleQueries, seededRandom } from '../../e2e/patients-fixture/samplePatients';
import {
  applyUpdate,
  createLibraryIndex,
  createPatientIndex,
  findDedupCandidates,
  loadPatientIndex,
  searchPatients,
  serializeIndex,
  type PatientIndex,
} from '../../src/lib/search/searchIndex';
import type { IndexDocument } from '../../src/lib/search/protocol';
import { serializePatientIndex } from '../../src/lib/search/indexSnapshot';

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
    expect(answers(loadPatientIndex(JSON.stringify(createLibraryIndex(docs))))).toEqual(answers(index));
  });

  it('loads the snapshots of earlier builds (the library\'s term tree, written node by node)', () => {
    const index = createPatientIndex(docs);
    expect(answers(loadPatientIndex(serializePatientIndex(createLibraryIndex(docs) as never)))).toEqual(answers(index));
  });

  it('stays bounded as patients change: the postings of replaced and removed ones are cleared', () => {
    const index = createPatientIndex(docs);
    const postings = (ix: PatientIndex) => ix.internals().fields.reduce((n, f) => n + f.postings.reduce((m, p) => m + p.length, 0), 0);
    const fresh = postings(index);
    for (let round = 0; round < 5; round++) applyUpdate(index, 'replace', docs);
    applyUpdate(index, 'remove', docs.slice(0, 500));
    applyUpdate(index, 'add', docs.slice(0, 500));
    expect(index.documentCount).toBe(docs.length);
    expect(postings(index)).toBeLessThanOrEqual(fresh * 1.15);
    // The same answers as a fresh index of the patients in the order they were last added (which
    // orders equal scores).
    expect(answers(index)).toEqual(answers(createPatientIndex([...docs.slice(500), ...docs.slice(0, 500)])));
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
    const state = good.state;
    const field = state.fields[0];
    const broken = [
      { ...good, state: { ...state, ids: state.ids.slice(1) } },
      { ...good, state: { ...state, ids: [state.ids[0], ...state.ids.slice(0, -1)] } },
      { ...good, state: { ...state, documentCount: 9 } },
      { ...good, state: { ...state, lengths: state.lengths.map(() => [1]) } },
      { ...good, state: { ...state, fieldCount: 2 } },
      { ...good, state: { ...state, fields: [{ ...field, terms: field.terms.slice(1) }, ...state.fields.slice(1)] } },
      { ...good, state: { ...state, fields: [{ ...field, postings: field.postings.map(() => [5 * 16 + 1]) }, ...state.fields.slice(1)] } },
      { ...good, state: undefined },
    ];
    for (const s of broken) expect(() => loadPatientIndex(JSON.stringify(s))).toThrow();
  });
});
