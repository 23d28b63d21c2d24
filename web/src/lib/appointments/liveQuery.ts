/**
 * The live reads of the scheduling screens: a query of the open database followed as it changes
 * (on this device or by replication), as plain documents, with its loading flag and the failure
 * text. The query is built again only when one of its inputs changes.
 */

import { useEffect, useState } from 'react';
import type { Observable } from 'rxjs';
import { useDatabase } from '../dbContext';
import type { ClinicDatabase } from '../../db';
import { errorMessage } from '../log';

export interface LiveList<T> {
  docs: T[];
  loading: boolean;
  error: string | null;
}

const NOTHING: never[] = [];

interface Emitting {
  $: Observable<readonly { toJSON(): unknown }[]>;
}

/**
 * Follows `build(db)` (null: nothing to query, an empty list that is not loading). `key` names the
 * inputs of the query; a new key starts a new subscription.
 */
export function useLiveList<T>(build: (db: ClinicDatabase) => Emitting | null, key: string, fallbackError: string): LiveList<T> {
  const { db } = useDatabase();
  const [state, setState] = useState<LiveList<T> & { key: string }>({ docs: [], loading: true, error: null, key: '' });
  useEffect(() => {
    if (!db) return;
    const query = build(db);
    if (!query) {
      setState({ docs: [], loading: false, error: null, key });
      return;
    }
    setState((s) => (s.key === key ? s : { docs: [], loading: true, error: null, key }));
    const sub = query.$.subscribe({
      next: (docs) => setState({ docs: docs.map((d) => d.toJSON() as T), loading: false, error: null, key }),
      error: (err: unknown) => setState({ docs: [], loading: false, error: errorMessage(err) || fallbackError, key }),
    });
    return () => sub.unsubscribe();
    // `build` is described by `key`.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [db, key]);
  // Until the effect has started the new key's query, what is held belongs to the previous key.
  if (state.key !== key) return { docs: NOTHING, loading: true, error: null };
  return { docs: state.docs, loading: state.loading, error: state.error };
}

/** A live count of the open database (0 until the first answer). */
export function useLiveCount(build: (db: ClinicDatabase) => { $: Observable<number> } | null, key: string): { count: number; loading: boolean } {
  const { db } = useDatabase();
  const [state, setState] = useState({ count: 0, loading: true, key: '' });
  useEffect(() => {
    if (!db) return;
    const query = build(db);
    if (!query) {
      setState({ count: 0, loading: false, key });
      return;
    }
    setState((s) => (s.key === key ? s : { count: 0, loading: true, key }));
    const sub = query.$.subscribe({
      next: (count) => setState({ count, loading: false, key }),
      error: () => setState({ count: 0, loading: false, key }),
    });
    return () => sub.unsubscribe();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [db, key]);
  if (state.key !== key) return { count: 0, loading: true };
  return { count: state.count, loading: state.loading };
}
