/** One import worker for the screen that mounts this hook: started on mount, ended on unmount. */

import { useEffect, useMemo, useSyncExternalStore } from 'react';
import { ImportWorkerClient, type ImportWorkerFactory } from './importWorkerClient';

const startModuleWorker: ImportWorkerFactory = () =>
  new Worker(new URL('../../workers/import.worker.ts', import.meta.url), { type: 'module', name: 'import-worker' }) as unknown as ReturnType<ImportWorkerFactory>;

let workerFactory: ImportWorkerFactory = startModuleWorker;

/** Tests without real workers run the pipeline in the page. */
export function setImportWorkerFactoryForTests(factory: ImportWorkerFactory | null): void {
  workerFactory = factory ?? startModuleWorker;
}

export function useImportWorker() {
  const client = useMemo(() => new ImportWorkerClient(() => workerFactory()), []);
  useEffect(() => {
    client.start();
    return () => client.dispose();
  }, [client]);
  const state = useSyncExternalStore(client.subscribe, client.getState, client.getState);
  return { client, state };
}
