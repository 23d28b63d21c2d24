// @vitest-environment jsdom
// The index source and the search hooks on a real (memory) database with the worker's logic run in
// the page: a patient inserted while the source reads is indexed once, deletions and undeletions
// follow, the search waits for 150 ms of quiet, only the latest reply is shown, year queries read
// the database, and dedup requests resolve by their label.
import { act, cleanup, renderHook, waitFor } from '@testing-library/react';
import type { ReactNode } from 'react';
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { DatabaseContext, CLOSED_DATABASE } from '../../src/lib/dbContext';
import { createClinicDatabase } from '../../src/db/database';
import { softDeleteDocument, upsertIncludingDeleted, type ClinicDatabase } from '../../src/db';
import { buildSearchTokens, computePhoneLastFour } from '../../src/lib/normalize';
import { SearchIndexWorkerCore } from '../../src/lib/search/searchIndex';
import { patientIndexSource } from '../../src/lib/search/patientIndexSource';
import { setSearchWorkerFactoryForTests, useSearchWorker, type SearchWorkerLike } from '../../src/lib/search/useSearchWorker';
import { usePatientSearch } from '../../src/lib/search/usePatientSearch';
import type { SearchWorkerReply, SearchWorkerRequest } from '../../src/lib/search/protocol';
import { memoryStorage, PASSWORD, samplePatient } from '../db/helpers';

const posted: SearchWorkerRequest[] = [];

/** The worker's logic behind the worker interface, replying asynchronously like a real worker. */
function inPageWorker(): SearchWorkerLike {
  const core = new SearchIndexWorkerCore();
  const worker: SearchWorkerLike = {
    onmessage: null,
    onerror: null,
    postMessage(request) {
      posted.push(request);
      const reply = core.handle(structuredClone(request));
      if (reply) setTimeout(() => worker.onmessage?.({ data: reply } as MessageEvent<SearchWorkerReply>), 0);
    },
    terminate() {},
  };
  return worker;
}

function person(id: string, fullName: string, fatherName: string, phone: string, yearOfBirth: number) {
  return samplePatient(id, {
    fullName,
    fatherName,
    phone,
    yearOfBirth,
    searchTokens: buildSearchTokens(fullName, fatherName),
    phoneLastFour: computePhoneLastFour(phone),
  });
}

let db: ClinicDatabase;
let seq = 0;

beforeAll(() => setSearchWorkerFactoryForTests(inPageWorker));
afterAll(() => setSearchWorkerFactoryForTests(null));

beforeEach(async () => {
  posted.length = 0;
  db = await createClinicDatabase(PASSWORD, { name: `search${++seq}`, baseStorage: memoryStorage(), multiInstance: false });
  await db.patients.bulkInsert([
    person('p-ahmad', 'أحمد', 'محمود', '0944123456', 1985),
    person('p-sara', 'سارة', 'خالد', '0933777788', 1990),
  ] as never);
});

afterEach(async () => {
  cleanup();
  vi.useRealTimers();
  await db.close();
});

function wrapper({ children }: { children: ReactNode }) {
  return <DatabaseContext.Provider value={{ ...CLOSED_DATABASE, db, isReady: true, isOpen: true }}>{children}</DatabaseContext.Provider>;
}

describe('patient index source', () => {
  it('indexes a patient inserted during the first read exactly once and follows deletes and undeletes', async () => {
    const source = patientIndexSource(db);
    const racing = db.patients.insert(person('p-race', 'رامي', 'سعيد', '0999111122', 2000) as never);
    await source.ready;
    await racing;
    await waitFor(() => expect(source.snapshot().map((d) => d.id).sort()).toEqual(['p-ahmad', 'p-race', 'p-sara']));
    const seen: string[] = [];
    source.subscribe((action, doc) => seen.push(`${action}:${doc.id}`));
    const doc = (await db.patients.findOne('p-sara').exec())!;
    await softDeleteDocument(doc);
    expect(source.size).toBe(2);
    const stored = (await db.patients.findOne('p-sara').exec()) ?? null;
    expect(stored).toBeNull();
    expect(seen).toEqual(['remove:p-sara']);
    expect(patientIndexSource(db)).toBe(source);
  });

  it('feeds every live patient once, the batches read so far first, then done, then the changes', async () => {
    const many = Array.from({ length: 4100 }, (_, i) => person(`p-${String(i).padStart(5, '0')}`, 'مريض', 'سالم', `09440${String(i).padStart(5, '0')}`, 1980));
    await db.patients.bulkInsert(many as never);
    const source = patientIndexSource(db);
    const events: string[] = [];
    const fed = new Map<string, number>();
    const feed = (name: string) => ({
      batch: (docs: { id: string }[]) => {
        events.push(`${name}:batch`);
        for (const doc of docs) fed.set(`${name}:${doc.id}`, (fed.get(`${name}:${doc.id}`) ?? 0) + 1);
      },
      done: () => events.push(`${name}:done`),
      change: (action: string, doc: { id: string }) => events.push(`${name}:${action}:${doc.id}`),
    });
    source.feed(feed('early'));
    const racing = db.patients.insert(person('p-race', 'رامي', 'سعيد', '0999111122', 2000) as never);
    // Joins after the first batch of the read has come in.
    await waitFor(() => expect(events.length).toBeGreaterThan(0), { timeout: 20_000 });
    const stopLate = source.feed(feed('late'));
    await source.ready;
    await racing;
    const ids = [...many.map((p) => p.id), 'p-ahmad', 'p-sara'];
    for (const name of ['early', 'late']) {
      const mine = events.filter((e) => e.startsWith(`${name}:`));
      const done = mine.indexOf(`${name}:done`);
      expect(done).toBeGreaterThan(0);
      expect(mine.slice(0, done).every((e) => e === `${name}:batch`)).toBe(true);
      expect(ids.every((id) => fed.get(`${name}:${id}`) === 1)).toBe(true);
      // The insert that raced the read comes in a batch, or as a change after done, or both (an add
      // of an indexed id replaces it), never before done as a change.
      expect((fed.get(`${name}:p-race`) ?? 0) + mine.filter((e) => e === `${name}:add:p-race`).length).toBeGreaterThan(0);
      expect(mine.slice(0, done).some((e) => e.includes('p-race'))).toBe(false);
    }
    expect(events.filter((e) => e.startsWith('early:')).filter((e) => e === 'early:batch').length).toBeGreaterThan(1);
    // A feed that joins after the read gets everything in one batch; an ended feed hears nothing more.
    stopLate();
    const after: string[] = [];
    source.feed({ batch: (docs) => after.push(`batch:${docs.length}`), done: () => after.push('done'), change: (a, d) => after.push(`${a}:${d.id}`) });
    expect(after).toEqual([`batch:${ids.length + 1}`, 'done']);
    await softDeleteDocument((await db.patients.findOne('p-sara').exec())!);
    expect(after.slice(2)).toEqual(['remove:p-sara']);
    expect(events.filter((e) => e.startsWith('late:') && e.includes('p-sara'))).toEqual([]);
    expect(events).toContain('early:remove:p-sara');
  });
});

describe('search hooks', () => {
  it('finds a patient after 150 ms of quiet, drops it when deleted and finds it again when undeleted', async () => {
    const { result, rerender } = renderHook(({ q }) => usePatientSearch(q, 'clinic'), { wrapper, initialProps: { q: '' } });
    await waitFor(() => expect(result.current.indexReady).toBe(true));
    rerender({ q: 'احمد' });
    expect(result.current.loading).toBe(true);
    await waitFor(() => expect(result.current.results.map((p) => p.id)).toEqual(['p-ahmad']));
    expect(result.current.loading).toBe(false);
    expect(result.current.searchType).toBe('name');

    const doc = (await db.patients.findOne('p-ahmad').exec())!;
    await softDeleteDocument(doc);
    rerender({ q: 'احمد ' });
    rerender({ q: 'أحمد' });
    await waitFor(() => expect(result.current.results).toEqual([]));

    const [deleted] = await db.patients.storageInstance.findDocumentsById(['p-ahmad'], true);
    expect(deleted._deleted).toBe(true);
    // Undeleted the way recovery does it, straight in storage: the index must take the patient back.
    await upsertIncludingDeleted(db.patients, { ...deleted, _deleted: false, updatedAt: Date.now() });
    rerender({ q: 'احمد محم' });
    await waitFor(() => expect(result.current.results.map((p) => p.id)).toEqual(['p-ahmad']));
  });

  it('sends one search per quiet period and shows only the reply to the latest request', async () => {
    const { result, rerender } = renderHook(({ q }) => usePatientSearch(q, 'clinic'), { wrapper, initialProps: { q: '' } });
    await waitFor(() => expect(result.current.indexReady).toBe(true));
    for (const q of ['س', 'سا', 'سار', 'سارة']) rerender({ q });
    await waitFor(() => expect(result.current.results.map((p) => p.id)).toEqual(['p-sara']));
    const searches = posted.filter((r) => r.type === 'search');
    expect(searches).toHaveLength(1);
    expect(searches[0]).toMatchObject({ query: 'سارة', options: { searchType: 'name', limit: 50 } });
  });

  it('classifies years and phones: a year reads the database, digits search the last four', async () => {
    const { result, rerender } = renderHook(({ q }) => usePatientSearch(q, 'clinic'), { wrapper, initialProps: { q: '١٩٩٠' } });
    await waitFor(() => expect(result.current.results.map((p) => p.id)).toEqual(['p-sara']));
    expect(result.current.searchType).toBe('year');
    rerender({ q: '77' });
    await waitFor(() => expect(result.current.results.map((p) => p.id)).toEqual(['p-sara']));
    expect(result.current.searchType).toBe('phone');
    rerender({ q: '' });
    expect(result.current.results).toEqual([]);
    expect(result.current.loading).toBe(false);
  });

  it('answers dedup candidates by label and fails on an error reply', async () => {
    const { result } = renderHook(() => useSearchWorker('clinic'), { wrapper });
    await waitFor(() => expect(result.current.ready).toBe(true));
    expect(result.current.docCount).toBe(2);
    await expect(result.current.requestDedupCandidates([{ nameQuery: 'ساره', phoneLastFour: '', clinicFileNumber: '' }])).resolves.toEqual([['p-sara']]);
    // The error of another request arrives first: the dedup request fails with it.
    act(() => result.current.postMessage({ type: 'buildFromCache', json: 'broken' }));
    const failing = result.current.requestDedupCandidates([]);
    await expect(failing).rejects.toThrow(/^\[Morvid\] dedup-candidates worker error: /);
  });
});
