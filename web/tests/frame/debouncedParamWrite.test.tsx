// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { Suspense, lazy, useState } from 'react';
import { BrowserRouter, Link, Route, Routes, useLocation, useSearchParams } from 'react-router';
import { afterEach, describe, expect, it } from 'vitest';
import { useDebouncedParamWrite } from '../../src/hooks/useDebouncedParamWrite';

const DELAY = 40;

function SearchPage() {
  const [params, setParams] = useSearchParams();
  const q = params.get('q') ?? '';
  const [typed, setTyped] = useState(q);
  useDebouncedParamWrite(typed, q, (value) => setParams(value ? { q: value } : {}, { replace: true }), DELAY);
  return <input aria-label="search" value={typed} onChange={(e) => setTyped(e.target.value)} />;
}

function Where() {
  const location = useLocation();
  return <output data-testid="where">{location.pathname + location.search}</output>;
}

function app(release: Promise<void>) {
  const Settings = lazy(() => release.then(() => ({ default: () => <p>settings</p> })));
  return (
    <BrowserRouter>
      <Link to="/settings">to settings</Link>
      <Where />
      <Suspense fallback={<p>loading</p>}>
        <Routes>
          <Route path="/patients" element={<SearchPage />} />
          <Route path="/settings" element={<Settings />} />
        </Routes>
      </Suspense>
    </BrowserRouter>
  );
}

afterEach(() => {
  cleanup();
  window.history.replaceState(null, '', '/');
});

describe('the search box written into the URL', () => {
  it('lands in the URL once typing pauses', async () => {
    window.history.replaceState(null, '', '/patients');
    render(app(Promise.resolve()));
    fireEvent.change(screen.getByLabelText('search'), { target: { value: ' احمد ' } });
    await waitFor(() => expect(new URLSearchParams(window.location.search).get('q')).toBe('احمد'));
    expect(window.location.pathname).toBe('/patients');
  });

  it('does not take the user back when they leave for a page still loading', async () => {
    window.history.replaceState(null, '', '/patients');
    let open!: () => void;
    const release = new Promise<void>((resolve) => (open = resolve));
    render(app(release));
    fireEvent.change(screen.getByLabelText('search'), { target: { value: 'احمد' } });
    // Leave before the pause ends; the next page's code is still loading, so this one stays shown.
    fireEvent.click(screen.getByText('to settings'));
    await act(() => new Promise((resolve) => setTimeout(resolve, DELAY * 4)));
    expect(window.location.pathname).toBe('/settings');
    await act(async () => open());
    await screen.findByText('settings');
    expect(window.location.pathname + window.location.search).toBe('/settings');
  });
});
