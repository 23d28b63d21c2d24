/**
 * One search-index worker for the component that mounts this hook: started as a module worker on
 * mount and ended on unmount, built from the live patients whenever the database or the clinic
 * changes (fed batch by batch as the first read of the patients goes on), and kept in step with
 * every later change of a patient.
 */

import { useCallback, useEffect, useRef, useState } from 'react';
import { useDatabase } from '../dbContext';
import { errorMessage, logInfo, logWarn } from '../log';
import { patientIndexSource } from './patientIndexSource';
import type { DedupCandidateRow, DedupOptions, SearchWorkerReply, SearchWorkerRequest } from './protocol';

export type SearchReplyListener = (reply: SearchWorkerReply) => void;

export interface SearchWorkerHandle {
  postMessage(request: SearchWorkerRequest): void;
  /** Registers a listener for every reply; returns its removal. */
  onMessage(listener: SearchReplyListener): () => void;
  ready: boolean;
  docCount: number;
  requestDedupCandidates(rows: DedupCandidateRow[], options?: DedupOptions): Promise<string[][]>;
}

export const WORKER_NOT_INITIALIZED = '[Morvid] Search index worker not initialized';
export const DEDUP_WORKER_ERROR_PREFIX = '[Morvid] dedup-candidates worker error: ';

/** What the hook needs of a worker (a real one, or an in-page stand-in in tests). */
export interface SearchWorkerLike {
  postMessage(request: SearchWorkerRequest): void;
  terminate(): void;
  onmessage: ((event: MessageEvent<SearchWorkerReply>) => void) | null;
  onerror: ((event: ErrorEvent) => void) | null;
}

export type SearchWorkerFactory = () => SearchWorkerLike;

const startModuleWorker: SearchWorkerFactory = () =>
  new Worker(new URL('../../workers/searchIndex.worker.ts', import.meta.url), { type: 'module', name: 'morvid-search-index' });

let workerFactory: SearchWorkerFactory = startModuleWorker;

/** Tests without real workers run the index in the page. */
export function setSearchWorkerFactoryForTests(factory: SearchWorkerFactory | null): void {
  workerFactory = factory ?? startModuleWorker;
}

function dedupRequestId(): string {
  return `dedup-${Date.now()}-${Math.random().toString(36).slice(2)}`;
}

export function useSearchWorker(clinicId: string | null): SearchWorkerHandle {
  const { db } = useDatabase();
  const [worker, setWorker] = useState<SearchWorkerLike | null>(null);
  const [ready, setReady] = useState(false);
  const [docCount, setDocCount] = useState(0);
  const listeners = useRef(new Set<SearchReplyListener>());

  useEffect(() => {
    const started = workerFactory();
    const dispatch = (reply: SearchWorkerReply) => listeners.current.forEach((listener) => listener(reply));
    started.onmessage = (event) => {
      const reply = event.data;
      if (reply.type === 'buildDone') {
        setReady(true);
        setDocCount(reply.count);
        logInfo({ context: 'search-index-ready', count: reply.count });
      } else if (reply.type === 'error') {
        logWarn({ context: 'search-worker-error', message: reply.message });
      }
      dispatch(reply);
    };
    started.onerror = (event) => {
      const message = event?.message || 'Worker crashed';
      logWarn({ context: 'search-worker-uncaught', message });
      dispatch({ type: 'error', message });
    };
    setWorker(started);
    return () => {
      started.onmessage = null;
      started.onerror = null;
      started.terminate();
      setWorker(null);
      setReady(false);
    };
  }, []);

  useEffect(() => {
    if (!worker || !db) return;
    let live = true;
    const source = patientIndexSource(db);
    // The worker builds batch by batch while the database is still being read.
    worker.postMessage({ type: 'buildStart' });
    const stop = source.feed({
      batch: (docs) => worker.postMessage({ type: 'buildAdd', docs }),
      done: () => worker.postMessage({ type: 'buildEnd' }),
      change: (action, doc) => {
        worker.postMessage({ type: 'update', action, docs: [doc] });
        setDocCount(source.size);
      },
    });
    source.ready.catch((err: unknown) => {
      if (live) logWarn({ context: 'search-index-build-failed', error: errorMessage(err) });
    });
    return () => {
      live = false;
      stop();
    };
  }, [worker, db, clinicId]);

  const postMessage = useCallback((request: SearchWorkerRequest) => worker?.postMessage(request), [worker]);
  const onMessage = useCallback((listener: SearchReplyListener) => {
    listeners.current.add(listener);
    return () => {
      listeners.current.delete(listener);
    };
  }, []);

  const requestDedupCandidates = useCallback(
    (rows: DedupCandidateRow[], options?: DedupOptions): Promise<string[][]> => {
      if (!worker) return Promise.reject(new Error(WORKER_NOT_INITIALIZED));
      const requestId = dedupRequestId();
      return new Promise<string[][]>((resolve, reject) => {
        const stop = onMessage((reply) => {
          if (reply.type === 'dedupCandidatesResult' && reply.requestId === requestId) {
            stop();
            resolve(reply.candidateLists);
          } else if (reply.type === 'error') {
            stop();
            reject(new Error(DEDUP_WORKER_ERROR_PREFIX + reply.message));
          }
        });
        worker.postMessage({ type: 'dedup-candidates', requestId, rows, ...(options ? { options } : {}) });
      });
    },
    [worker, onMessage],
  );

  return { postMessage, onMessage, ready, docCount, requestDedupCandidates };
}
