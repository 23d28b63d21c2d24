// The search-index worker's logic: query classification, Arabic folding, prefix and AND matching
// of names, phone and file-number searches, the fuzzy duplicate candidates, idempotent updates,
// the serialised index, error replies and what the logs carry.
import { describe, expect, it, vi } from 'vitest';
import { buildSearchTokens, computePhoneLastFour } from '../../src/lib/normalize';
import { parseSearchQuery } from '../../src/lib/search/parseSearchQuery';
import { SearchIndexWorkerCore, searchPatients } from '../../src/lib/search/searchIndex';
import type { IndexDocument, SearchWorkerReply } from '../../src/lib/search/protocol';

function doc(id: string, fullName: string, fatherName = '', phone = '', clinicFileNumber = ''): IndexDocument {
  return { id, searchTokens: buildSearchTokens(fullName, fatherName), phoneLastFour: computePhoneLastFour(phone), clinicFileNumber };
}

const PATIENTS = [
  doc('ahmad', 'أحمد', 'محمود', '0944123456', 'F-100'),
  doc('asma', 'أسماء', 'خالد', '0933998877', 'F-200'),
  doc('fatima', 'فاطمة الزهراء', 'علي', '0955123499', ''),
  doc('omar', 'Omar', 'Saleh', '0999000085', 'B-7'),
];

function core(docs = PATIENTS) {
  const log = vi.fn();
  const c = new SearchIndexWorkerCore(log);
  expect(c.handle({ type: 'build', docs })).toEqual({ type: 'buildDone', count: docs.length });
  return { c, log };
}

function ids(c: SearchIndexWorkerCore, query: string, searchType: 'name' | 'phone' | 'clinicFileNumber' = 'name'): string[] {
  const reply = c.handle({ type: 'search', query, options: { searchType }, requestId: '7' }) as Extract<SearchWorkerReply, { type: 'searchResult' }>;
  expect(reply.requestId).toBe('7');
  return reply.ids;
}

describe('parseSearchQuery', () => {
  it.each([
    ['1985', 'year', 1985],
    ['١٩٨٥', 'year', 1985],
    ['2024', 'year', 2024],
    ['1785', 'phone', null],
    ['85', 'phone', null],
    ['٨٥', 'phone', null],
    ['5', 'name', null],
    ['0944 123', 'name', null],
    ['  ', 'name', null],
    ['أحمد', 'name', null],
  ])('%j is a %s query', (query, type, year) => {
    const parsed = parseSearchQuery(query);
    expect([parsed.type, parsed.year]).toEqual([type, year]);
  });

  it('gives the folded form for the global search', () => {
    expect(parseSearchQuery('  أَحْمَد ').normalized).toBe('احمد');
  });
});

describe('name, phone and file-number search', () => {
  it.each([
    ['bare alef finds hamza alef', 'احمد', ['ahmad']],
    ['diacritics are ignored', 'أَحْمَد', ['ahmad']],
    ['tatweel is ignored', 'أحـــمد', ['ahmad']],
    ['teh marbuta matches heh', 'فاطمه', ['fatima']],
    ['a prefix matches', 'فاط', ['fatima']],
    ['the father name matches', 'محمو', ['ahmad']],
    ['every word is required', 'احمد علي', []],
    ['two words both match', 'احمد محمود', ['ahmad']],
    ['Latin folds case', 'OMAR sal', ['omar']],
    ['punctuation separates words', 'أحمد،محمود', ['ahmad']],
  ])('%s', (_label, query, expected) => {
    const { c } = core();
    expect(ids(c, query).sort()).toEqual([...expected].sort());
  });

  it('matches the last digits of a phone as a prefix of the last four', () => {
    const { c } = core();
    expect(ids(c, '34', 'phone').sort()).toEqual(['ahmad', 'fatima']);
    expect(ids(c, '0944123456', 'phone')).toEqual(['ahmad']);
    expect(ids(c, '٣٤٩٩', 'phone')).toEqual(['fatima']);
    expect(ids(c, '5', 'phone')).toEqual([]);
    // "85" is the start of no last-four group ("0085" ends in 85, it does not begin with it).
    expect(ids(c, '85', 'phone')).toEqual([]);
    expect(ids(c, '00', 'phone')).toEqual(['omar']);
  });

  it('matches file numbers as prefixes, any term sufficing', () => {
    const { c } = core();
    expect(ids(c, 'F', 'clinicFileNumber').sort()).toEqual(['ahmad', 'asma']);
    // "F-100" is two terms, "f" and "100": the dash separates them like a space.
    expect(ids(c, 'B-7 200', 'clinicFileNumber').sort()).toEqual(['asma', 'omar']);
  });

  it('honours the limit and ranks the better match first', () => {
    const many = Array.from({ length: 80 }, (_, i) => doc(`m${i}`, `محمد ${i}`));
    const { c } = core([...many, doc('exact', 'محمد')]);
    const reply = c.handle({ type: 'search', query: 'محمد', options: { searchType: 'name', limit: 10 }, requestId: '1' });
    expect(reply).toMatchObject({ type: 'searchResult' });
    const found = (reply as { ids: string[] }).ids;
    expect(found).toHaveLength(10);
    expect(found[0]).toBe('exact');
  });

  it('gives nothing for a query of punctuation, and logs its length and kind but never its text', () => {
    const { c, log } = core();
    expect(ids(c, ' ؟!..، ')).toEqual([]);
    expect(log).toHaveBeenCalledWith('searchIndex.empty-content', { queryLength: 5, searchType: 'name' });
    const empty = new SearchIndexWorkerCore(log);
    expect(ids(empty, 'سرية')).toEqual([]);
    expect(log).toHaveBeenLastCalledWith('searchIndex.empty-index', { queryLength: 4, searchType: 'name' });
    expect(JSON.stringify(log.mock.calls)).not.toContain('سرية');
  });
});

describe('updates and the serialised index', () => {
  it('are idempotent: a repeated add replaces, a second remove is ignored, an undeleted patient returns', () => {
    const { c } = core();
    c.handle({ type: 'update', action: 'add', docs: [doc('ahmad', 'أحمد', 'محمود')] });
    expect(c.documentCount).toBe(4);
    expect(c.handle({ type: 'update', action: 'remove', docs: [PATIENTS[0]] })).toBeNull();
    expect(c.handle({ type: 'update', action: 'remove', docs: [PATIENTS[0]] })).toBeNull();
    expect(ids(c, 'احمد')).toEqual([]);
    c.handle({ type: 'update', action: 'replace', docs: [PATIENTS[0]] });
    expect(ids(c, 'احمد')).toEqual(['ahmad']);
    c.handle({ type: 'update', action: 'replace', docs: [doc('ahmad', 'أحمد', 'يوسف')] });
    expect(ids(c, 'محمود')).toEqual([]);
    expect(ids(c, 'يوسف')).toEqual(['ahmad']);
    expect(c.documentCount).toBe(4);
  });

  it('round-trips through serialize and buildFromCache', () => {
    const { c } = core();
    const reply = c.handle({ type: 'serialize', requestId: 's1' }) as { type: string; requestId: string; json: string };
    expect(reply).toMatchObject({ type: 'serializeResult', requestId: 's1' });
    const loaded = new SearchIndexWorkerCore();
    expect(loaded.handle({ type: 'buildFromCache', json: reply.json })).toEqual({ type: 'buildDone', count: 4 });
    expect(ids(loaded, 'اسماء')).toEqual(['asma']);
  });

  it('answers a malformed index with an error reply without a request id, keeping the old index', () => {
    const { c } = core();
    const reply = c.handle({ type: 'buildFromCache', json: '{not json' });
    expect(reply?.type).toBe('error');
    expect(reply).not.toHaveProperty('requestId');
    expect((reply as { message: string }).message.length).toBeGreaterThan(0);
    expect(ids(c, 'احمد')).toEqual(['ahmad']);
  });

  it('ignores requests of unknown type', () => {
    const { c } = core();
    expect(c.handle({ type: 'nonsense' } as never)).toBeNull();
  });
});

describe('duplicate candidates', () => {
  it('collects fuzzy name hits, exact last four and exact file numbers per row, each id once', () => {
    const { c } = core();
    const reply = c.handle({
      type: 'dedup-candidates',
      requestId: 'dedup-1',
      rows: [
        { nameQuery: 'احمط', phoneLastFour: '', clinicFileNumber: '' }, // one letter off
        { nameQuery: 'احمد', phoneLastFour: '3456', clinicFileNumber: 'F-100' }, // the same patient three ways
        { nameQuery: '', phoneLastFour: '34', clinicFileNumber: '' }, // no prefix matching for phones
        { nameQuery: '...', phoneLastFour: '', clinicFileNumber: 'B-7' },
        { nameQuery: 'فاطم', phoneLastFour: '8877', clinicFileNumber: '' },
      ],
      options: { limit: 25 },
    });
    expect(reply).toEqual({
      type: 'dedupCandidatesResult',
      requestId: 'dedup-1',
      candidateLists: [['ahmad'], ['ahmad'], [], ['omar'], ['fatima', 'asma']],
    });
  });

  it('gives empty lists against an empty index and keeps the limit', () => {
    const empty = new SearchIndexWorkerCore();
    expect(empty.handle({ type: 'dedup-candidates', requestId: 'd', rows: [{ nameQuery: 'احمد', phoneLastFour: '', clinicFileNumber: '' }] })).toEqual({
      type: 'dedupCandidatesResult',
      requestId: 'd',
      candidateLists: [[]],
    });
    const { c } = core(Array.from({ length: 40 }, (_, i) => doc(`s${i}`, 'سامر')));
    const reply = c.handle({ type: 'dedup-candidates', requestId: 'd', rows: [{ nameQuery: 'سامر', phoneLastFour: '', clinicFileNumber: '' }] });
    expect((reply as { candidateLists: string[][] }).candidateLists[0]).toHaveLength(25);
  });
});

describe('ranked evaluation', () => {
  it('ranks exactly as the full-text library does, over a generated clinic and a fixed query mix', async () => {
    const { samplePatient, sampleQueries, seededRandom } = await import('../../e2e/patients-fixture/samplePatients');
    const { applyUpdate, createLibraryIndex, createPatientIndex, findDedupCandidates, searchPatients } = await import('../../src/lib/search/searchIndex');
    const rnd = seededRandom(99);
    const docs = Array.from({ length: 3000 }, (_, i) => {
      const p = samplePatient(i, rnd, { now: 0 });
      // A third carry a number of their own in the name, as a clinic's patients often do: the rare term of a query.
      const searchTokens = i % 3 === 0 ? `${p.searchTokens} ${i}` : p.searchTokens;
      return { id: p.id, searchTokens, phoneLastFour: p.phoneLastFour, clinicFileNumber: p.clinicFileNumber ?? '' };
    });
    const index = createPatientIndex(docs);
    const library = createLibraryIndex(docs);
    // Patients taken out (their postings still counting, as in the library) and one replaced.
    for (const ix of [index, library]) for (const d of docs.slice(100, 130)) ix.discard(d.id);
    applyUpdate(index, 'replace', [{ ...docs[7], searchTokens: 'محمد محمد' }]);
    library.discard(docs[7].id);
    library.add({ ...docs[7], searchTokens: 'محمد محمد' });
    // The library drops a removed patient's postings at its first search that meets them: at once here.
    await library.vacuum();
    // The desk's search: a common first name and the patient's number, whole or its first digits.
    const desk = docs
      .filter((_, i) => i % 3 === 0 && i % 17 === 0)
      .flatMap((d) => {
        const [first] = d.searchTokens.split(' ');
        const number = d.searchTokens.split(' ').at(-1)!;
        return [`${first} ${number}`, `${number} ${first}`, `${first} ${number.slice(0, 2)}`].map((query) => ({ query, searchType: 'name' as const }));
      });
    const queries = [...sampleQueries(300, 5), ...desk];
    for (const { query, searchType } of queries) {
      const ours = searchPatients(index, query, { searchType, limit: 50 });
      // Three digits are a phone's last three: the last-four groups ending with them, any of them.
      const lastThree = searchType === 'phone' && query.length === 3 ? '0123456789'.split('').map((d) => d + query).join(' ') : null;
      const theirs =
        searchType === 'name'
          ? library.search(query, { fields: ['searchTokens'], prefix: true, combineWith: 'AND' })
          : lastThree
            ? library.search(lastThree, { fields: ['phoneLastFour'], prefix: false, combineWith: 'OR' })
            : library.search(query.slice(-4), { fields: ['phoneLastFour'], prefix: true });
      const cut = theirs.slice(0, 50);
      expect(ours.length, query).toBe(cut.length);
      // Equal scores may be ordered either way by floating-point sums; compare scores position by position.
      const scoreOf = new Map(theirs.map((r) => [String(r.id), r.score]));
      ours.forEach((id, i) => expect(scoreOf.get(id), `${query} #${i}`).toBeCloseTo(cut[i].score, 9));
    }
    // The duplicate candidates' fuzzy name search: the same patients (scores as above).
    const names = queries.filter((q) => q.searchType === 'name').slice(0, 60);
    const lists = findDedupCandidates(index, names.map((q) => ({ nameQuery: q.query, phoneLastFour: '', clinicFileNumber: '' })), { limit: 25 });
    names.forEach(({ query }, k) => {
      const theirs = library.search(query, { fields: ['searchTokens'], prefix: false, fuzzy: 0.5, combineWith: 'OR' });
      const scoreOf = new Map(theirs.map((r) => [String(r.id), r.score]));
      expect(lists[k].length, query).toBe(Math.min(25, theirs.length));
      lists[k].forEach((id, i) => expect(scoreOf.get(id), `${query} fuzzy #${i}`).toBeCloseTo(theirs[i].score, 9));
    });
  });
});

describe('first build', () => {
  it('leaves exactly the index that adding the documents one by one leaves, and takes a repeated id as a replacement', async () => {
    const { samplePatient, seededRandom } = await import('../../e2e/patients-fixture/samplePatients');
    const { applyUpdate, createPatientIndex, serializeIndex } = await import('../../src/lib/search/searchIndex');
    const rnd = seededRandom(7);
    const docs: IndexDocument[] = Array.from({ length: 2000 }, (_, i) => {
      const p = samplePatient(i, rnd, { now: 0 });
      // Repeated tokens in one field, empty fields and punctuation-only values among them.
      const searchTokens =
        i % 97 === 0 ? `${p.searchTokens} ${p.searchTokens}` : i % 89 === 0 ? '' : i % 83 === 0 ? Array.from({ length: 40 }, (_, k) => `ك${k % 13}`).join(' ') : p.searchTokens;
      return { id: p.id, searchTokens, phoneLastFour: i % 53 === 0 ? '-' : p.phoneLastFour, clinicFileNumber: p.clinicFileNumber ?? '' };
    });
    const oneByOne = createPatientIndex();
    for (const d of docs) applyUpdate(oneByOne, 'add', [d]);
    expect(serializeIndex(createPatientIndex(docs))).toBe(serializeIndex(oneByOne));

    const replaced = { ...docs[5], searchTokens: 'اسم جديد' };
    const withRepeat = createPatientIndex([...docs, replaced]);
    expect(withRepeat.documentCount).toBe(docs.length);
    expect(searchPatients(withRepeat, 'اسم جديد', { searchType: 'name' })).toEqual([docs[5].id]);

    // Fed in batches, as during the database's read: the same index; the old one answers meanwhile;
    // a repeat in a later batch is a replacement too.
    const core = new SearchIndexWorkerCore();
    core.handle({ type: 'build', docs: docs.slice(0, 3) });
    let before = 3;
    for (const [batches, tail] of [
      [[docs.slice(0, 700), docs.slice(700, 701), docs.slice(701)], []],
      [[docs.slice(0, 1000), docs.slice(1000)], [replaced]],
    ] as const) {
      expect(core.handle({ type: 'buildStart' })).toBeNull();
      for (const batch of batches) expect(core.handle({ type: 'buildAdd', docs: [...batch] })).toBeNull();
      if (tail.length > 0) core.handle({ type: 'buildAdd', docs: [...tail] });
      expect(core.documentCount).toBe(before);
      expect(core.handle({ type: 'buildEnd' })).toEqual({ type: 'buildDone', count: docs.length });
      expect(core.documentCount).toBe((before = docs.length));
      const reply = core.handle({ type: 'serialize', requestId: 's' });
      const again = tail.length > 0 ? serializeIndex(withRepeat) : serializeIndex(oneByOne);
      expect(reply).toEqual({ type: 'serializeResult', requestId: 's', json: again });
    }
    // An end without a start changes nothing.
    expect(core.handle({ type: 'buildEnd' })).toBeNull();
  });
});

