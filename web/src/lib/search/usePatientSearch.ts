/**
 * Search as the screens use it: the typed text is classified (year, phone or name; a year is also
 * taken as the end of a phone), sent 150 ms after the last change (or at once, for a caller whose
 * query only changes when its own typing pause has ended), and the worker's ids become patient
 * records in the worker's order. A request counter drops every reply but the one to the latest
 * request.
 */

import { useEffect, useMemo, useRef, useState } from 'react';
import { useDatabase } from '../dbContext';
import type { PatientDoc } from '../../db';
import { logWarn } from '../log';
import { bornThenPhones, livePatientsBornIn, livePatientsByIds } from '../patients/reads';
import { parseSearchQuery, type QueryType } from './parseSearchQuery';
import { useSearchWorker } from './useSearchWorker';

export const SEARCH_DEBOUNCE_MS = 150;
export const SEARCH_RESULT_LIMIT = 50;

export interface PatientSearchState {
  results: PatientDoc[];
  loading: boolean;
  searchType: QueryType;
  indexReady: boolean;
}

export function usePatientSearch(query: string, clinicId: string | null, quietMs: number = SEARCH_DEBOUNCE_MS): PatientSearchState {
  const { db } = useDatabase();
  const parsed = useMemo(() => parseSearchQuery(query), [query]);
  const { postMessage, onMessage, ready } = useSearchWorker(clinicId);
  const [results, setResults] = useState<PatientDoc[]>([]);
  const [loading, setLoading] = useState(false);
  const counter = useRef(0);
  // A search whose quiet time ended before the index was ready; it goes out as soon as it is.
  const waitingForIndex = useRef(false);
  // A four-digit query's year of birth, read from the database, shown ahead of the index's phone matches.
  const bornFirst = useRef<{ request: number; born: Promise<PatientDoc[]> } | null>(null);

  useEffect(
    () =>
      onMessage((reply) => {
        if (reply.type === 'searchResult') {
          if (reply.requestId !== String(counter.current)) return;
          const mine = counter.current;
          const ahead = bornFirst.current?.request === mine ? bornFirst.current.born : null;
          if ((reply.ids.length === 0 && !ahead) || !db) {
            setResults([]);
            setLoading(false);
            return;
          }
          Promise.all([ahead ?? [], reply.ids.length > 0 ? livePatientsByIds(db, reply.ids) : []]).then(
            ([born, patients]) => {
              if (mine !== counter.current) return;
              setResults(ahead ? bornThenPhones(born, patients, SEARCH_RESULT_LIMIT) : patients);
              setLoading(false);
            },
            () => {
              if (mine !== counter.current) return;
              setResults([]);
              setLoading(false);
            },
          );
        } else if (reply.type === 'error') {
          logWarn({ context: 'usePatientSearch.workerError', error: reply.message });
          counter.current += 1;
          setLoading(false);
        }
      }),
    [onMessage, db],
  );

  const { trimmed, type, year } = parsed;
  useEffect(() => {
    if (trimmed === '') {
      waitingForIndex.current = false;
      counter.current += 1;
      setResults([]);
      setLoading(false);
      return;
    }
    setLoading(true);
    const send = () => {
      counter.current += 1;
      postMessage({
        type: 'search',
        query: trimmed,
        options: { searchType: type === 'phone' ? 'phone' : 'name', limit: SEARCH_RESULT_LIMIT },
        requestId: String(counter.current),
      });
    };
    if (type !== 'year' && ready && waitingForIndex.current) {
      waitingForIndex.current = false;
      send();
      return;
    }
    waitingForIndex.current = false;
    const run = () => {
      if (type === 'year') {
        counter.current += 1;
        const mine = counter.current;
        if (!db || year === null) {
          setResults([]);
          setLoading(false);
          return;
        }
        const born = livePatientsBornIn(db, year, SEARCH_RESULT_LIMIT);
        if (ready) {
          // The same digits may end a phone: the index is asked too, and the reply shows both.
          bornFirst.current = { request: mine, born: born.catch(() => []) };
          postMessage({ type: 'search', query: trimmed, options: { searchType: 'phone', limit: SEARCH_RESULT_LIMIT }, requestId: String(mine) });
          return;
        }
        born.then(
          (patients) => {
            if (mine !== counter.current) return;
            setResults(patients);
            setLoading(false);
          },
          () => {
            if (mine !== counter.current) return;
            setResults([]);
            setLoading(false);
          },
        );
      } else if (!ready) {
        waitingForIndex.current = true;
      } else {
        send();
      }
    };
    if (quietMs <= 0) {
      run();
      return;
    }
    const timer = setTimeout(run, quietMs);
    return () => clearTimeout(timer);
  }, [trimmed, type, year, db, clinicId, ready, postMessage, quietMs]);

  return { results, loading, searchType: type, indexReady: ready };
}
