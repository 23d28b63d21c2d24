/**
 * The search-index worker for the components that mount this hook: one module worker for the page,
 * started with the first of them and ended with the last, built from the live patients whenever the
 * database or the clinic changes (fed batch by batch as the first read of the patients goes on),
 * and kept in step with every later change of a patient.
 */

import { useCallback, useEffect, useRef, useState } from 'react';
import { useDatabase } from '../dbContext';
import { errorMessage, logInfo, logWarn } from '../log';
import { startupSettled } from '../boot/startupIdle';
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

/**
 * The page's one search-index worker, shared by every mounted user of the hook (the global search,
 * the patients screen, the pickers of the booking and walk-in dialogs, the import wizard): each
 * worker holds a whole index of the clinic's patients, so one per user cost a full index (and, for
 * each dialog opened, a full copy of the patients sent to it) per screen. Started with its first
 * user and ended with its last; it is built once per database and clinic and then kept in step.
 */
interface SharedSearchWorker {
  worker: SearchWorkerLike;
  users: number;
  ready: boolean;
  docCount: number;
  listeners: Set<SearchReplyListener>;
  states: Set<() => void>;
  fed: { db: unknown; clinicId: string | null; stop: () => void } | null;
}

let shared: SharedSearchWorker | null = null;

function acquireSearchWorker(): SharedSearchWorker {
  if (shared) {
    shared.users += 1;
    return shared;
  }
  const worker = workerFactory();
  const entry: SharedSearchWorker = { worker, users: 1, ready: false, docCount: 0, listeners: new Set(), states: new Set(), fed: null };
  const changed = () => entry.states.forEach((notify) => notify());
  const dispatch = (reply: SearchWorkerReply) => entry.listeners.forEach((listener) => listener(reply));
  worker.onmessage = (event) => {
    const reply = event.data;
    if (reply.type === 'buildDone') {
      entry.ready = true;
      entry.docCount = reply.count;
      changed();
      logInfo({ context: 'search-index-ready', count: reply.count });
    } else if (reply.type === 'error') {
      logWarn({ context: 'search-worker-error', message: reply.message });
    }
    dispatch(reply);
  };
  worker.onerror = (event) => {
    const message = event?.message || 'Worker crashed';
    logWarn({ context: 'search-worker-uncaught', message });
    dispatch({ type: 'error', message });
  };
  shared = entry;
  return entry;
}

function releaseSearchWorker(entry: SharedSearchWorker): void {
  entry.users -= 1;
  if (entry.users > 0) return;
  entry.fed?.stop();
  entry.worker.onmessage = null;
  entry.worker.onerror = null;
  entry.worker.terminate();
  if (shared === entry) shared = null;
}

/** Builds the worker's index from this database's live patients, unless it is built (or building) from them already. */
function feedSearchWorker(entry: SharedSearchWorker, db: NonNullable<ReturnType<typeof useDatabase>['db']>, clinicId: string | null): void {
  if (entry.fed && entry.fed.db === db && entry.fed.clinicId === clinicId) return;
  entry.fed?.stop();
  entry.ready = false;
  entry.states.forEach((notify) => notify());
  let live = true;
  let stop = () => {};
  entry.fed = {
    db,
    clinicId,
    stop: () => {
      live = false;
      stop();
    },
  };
  // After the first screen has read what it shows (the whole-collection read would go first).
  void startupSettled().then(() => {
    if (live) stop = startFeed(entry, db, () => live);
  });
}

function startFeed(entry: SharedSearchWorker, db: NonNullable<ReturnType<typeof useDatabase>['db']>, live: () => boolean): () => void {
  const source = patientIndexSource(db);
  const { worker } = entry;
  // The worker builds batch by batch while the database is still being read.
  worker.postMessage({ type: 'buildStart' });
  const stop = source.feed({
    batch: (docs) => worker.postMessage({ type: 'buildAdd', docs }),
    done: () => {
      worker.postMessage({ type: 'buildEnd' });
      // The page's one worker has them all now: the copy kept for later feeds goes (after the
      // changes queued during the read are applied, which that copy keeps from counting twice).
      queueMicrotask(() => source.release());
    },
    change: (action, doc) => {
      worker.postMessage({ type: 'update', action, docs: [doc] });
      entry.docCount = source.size;
      entry.states.forEach((notify) => notify());
    },
  });
  source.ready.catch((err: unknown) => {
    if (live()) logWarn({ context: 'search-index-build-failed', error: errorMessage(err) });
  });
  return stop;
}

export function useSearchWorker(clinicId: string | null): SearchWorkerHandle {
  const { db } = useDatabase();
  const [entry, setEntry] = useState<SharedSearchWorker | null>(null);
  const worker = entry?.worker ?? null;
  const [ready, setReady] = useState(false);
  const [docCount, setDocCount] = useState(0);
  const listeners = useRef(new Set<SearchReplyListener>());

  useEffect(() => {
    const acquired = acquireSearchWorker();
    const own = (reply: SearchWorkerReply) => listeners.current.forEach((listener) => listener(reply));
    const state = () => {
      setReady(acquired.ready);
      setDocCount(acquired.docCount);
    };
    acquired.listeners.add(own);
    acquired.states.add(state);
    state();
    setEntry(acquired);
    return () => {
      acquired.listeners.delete(own);
      acquired.states.delete(state);
      releaseSearchWorker(acquired);
      setEntry(null);
      setReady(false);
    };
  }, []);

  useEffect(() => {
    if (!entry || !db) return;
    feedSearchWorker(entry, db, clinicId);
  }, [entry, db, clinicId]);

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
