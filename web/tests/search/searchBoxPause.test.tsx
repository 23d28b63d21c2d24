// @vitest-environment jsdom
// The patients page's search box: the search goes to the index once, right when the box's typing
// pause ends, not after a second wait of the search hook's own.
import { act, fireEvent, screen, waitFor } from '@testing-library/react';
import { BrowserRouter, Route, Routes } from 'react-router';
import { afterEach, beforeAll, describe, expect, it, vi } from 'vitest';
import type { ClinicDatabase } from '../../src/db';
import { buildSearchTokens, computePhoneLastFour } from '../../src/lib/normalize';
import type { SearchWorkerReply, SearchWorkerRequest } from '../../src/lib/search/protocol';
import { setSearchWorkerFactoryForTests, type SearchWorkerLike } from '../../src/lib/search/useSearchWorker';
import { PatientsPage, SEARCH_BOX_DELAY_MS } from '../../src/pages/PatientsPage';
import { samplePatient } from '../db/helpers';
import { deadline, inPageSearchWorker, openClinicDb, renderWithDb, screenTestHooks } from '../reception/harness';

screenTestHooks('en');

const posted: SearchWorkerRequest[] = [];
const replies: SearchWorkerReply[] = [];

beforeAll(() =>
  // The harness's in-page worker, with every request and reply noted.
  setSearchWorkerFactoryForTests(() => {
    const worker = inPageSearchWorker();
    const post = worker.postMessage.bind(worker);
    worker.postMessage = (request) => {
      posted.push(request);
      post(request);
    };
    let handler: SearchWorkerLike['onmessage'] = null;
    Object.defineProperty(worker, 'onmessage', {
      get: () => (handler ? (event: MessageEvent<SearchWorkerReply>) => (replies.push(event.data), handler?.(event)) : null),
      set: (next: SearchWorkerLike['onmessage']) => (handler = next),
    });
    return worker;
  }),
);

afterEach(() => {
  vi.useRealTimers();
  window.history.replaceState(null, '', '/');
  posted.length = 0;
  replies.length = 0;
});

async function clinicWithPatients(): Promise<ClinicDatabase> {
  const db = await openClinicDb();
  const person = (id: string, fullName: string, phone: string) =>
    samplePatient(id, { fullName, fatherName: 'سالم', phone, searchTokens: buildSearchTokens(fullName, 'سالم'), phoneLastFour: computePhoneLastFour(phone) });
  await db.patients.bulkInsert([person('p-sara', 'سارة', '0933777788'), person('p-ali', 'علي', '0944123456')] as never);
  return db;
}

const searches = () => posted.filter((r) => r.type === 'search');

describe('the patients page search box', () => {
  it.each([
    ['a name', 'سارة', 'name'],
    ["a phone's last four", '7788', 'phone'],
  ])('sends %s to the index once, at the end of the typing pause', async (_what, text, searchType) => {
    const db = await clinicWithPatients();
    // The box writes into the browser's own address (it checks the page is still shown there).
    window.history.replaceState(null, '', '/patients');
    renderWithDb(
      db,
      <BrowserRouter>
        <Routes>
          <Route path="/patients" element={<PatientsPage />} />
        </Routes>
      </BrowserRouter>,
    );
    const box = await screen.findByTestId('patients-search', {}, deadline);
    await waitFor(() => expect(replies.some((r) => r.type === 'buildDone')).toBe(true), deadline);
    await waitFor(() => expect(screen.getByTestId('patients-total').textContent).toBe('2'), deadline);
    await act(async () => undefined);

    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    // Typed in three keystrokes, each before the pause ends.
    for (let n = 1; n <= text.length; n += Math.ceil(text.length / 3)) {
      fireEvent.change(box, { target: { value: text.slice(0, n) } });
      act(() => vi.advanceTimersByTime(SEARCH_BOX_DELAY_MS - 100));
    }
    fireEvent.change(box, { target: { value: text } });
    act(() => vi.advanceTimersByTime(SEARCH_BOX_DELAY_MS - 1));
    expect(searches()).toHaveLength(0);
    act(() => vi.advanceTimersByTime(1));
    expect(searches()).toHaveLength(1);
    expect(searches()[0]).toMatchObject({ query: text, options: { searchType } });
    act(() => vi.advanceTimersByTime(1000));
    expect(searches()).toHaveLength(1);
    vi.useRealTimers();
    await waitFor(() => expect(screen.getByTestId('patients-search-status').textContent).toMatch(/^1\b/), deadline);
  });
});
