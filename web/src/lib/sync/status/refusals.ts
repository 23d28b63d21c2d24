/**
 * What a refused hub request does to the status: a refusal by a hub that runs without the clinic
 * key asks for the host to be unlocked; any other refusal, and a reply whose signature could not
 * be trusted, shows "this device isn't recognized" (errorKey "sync.refused").
 */

import { logInfo } from '../../log';
import { errorText, isResponseSignatureFailure, readRefusal, type HubRefusal } from './hubErrors';
import { erroredCollections, patchSyncStatus, raiseImpediment } from './syncStatus';

export type RefusalErrorKey = 'sync.refused';

/** Raises needs-unlock for a keyless host; otherwise the error key to show. */
export function classifyRefusal(refusal: HubRefusal): RefusalErrorKey | undefined {
  if (refusal.hostKeyless) {
    raiseImpediment('needs-unlock');
    return undefined;
  }
  return 'sync.refused';
}

export type ReadRefusalSource = 'hub-count' | 'backfill-pull' | 'digest-backfill' | 'digest-pass1';

/** Records a refused read of another part of sync; false when the error was no refusal. */
export function noteReadRefusal(error: unknown, options: { collectionName: string; source: ReadRefusalSource }): boolean {
  const refusal = readRefusal(error);
  const signature = !refusal && isResponseSignatureFailure(error);
  if (!refusal && !signature) return false;
  erroredCollections.add(options.collectionName);
  const errorKey = refusal ? classifyRefusal(refusal) : 'sync.refused';
  patchSyncStatus({ state: 'error', error: errorText(error), errorKey });
  logInfo({ context: 'lan-sync', action: 'read-helper-refusal', source: options.source, collection: options.collectionName });
  return true;
}
