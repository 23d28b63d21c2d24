/**
 * Giving a new hub instance this device's documents. The replication facility pushes only what
 * changed here since its push checkpoint, and takes a document whose state equals its base as
 * already on the hub; on an instance that started empty (bases.ts) those documents must be pushed
 * once more. This walk pushes every document that is in step (its state is its base) with that
 * base as the assumed state, ten at a time, and then clears the storage's "seed pending" mark.
 *
 * A row the instance refuses holds there a copy another device brought first; the pull brings it
 * like any change of the hub's. Where this device's
 * own edits are concerned its carried base holds the fields as they were before them, so those
 * documents are not in step and go up as local changes instead (ownEdits.ts).
 */

import { getAssumedMasterState, getChangedDocumentsSince, type RxCollection, type RxStorageInstanceReplicationState } from 'rxdb';
import { logInfo } from '../../log';
import { safeErrorText } from '../status/hubErrors';
import { writeSeedMarker } from './bases';
import type { MetaStorage } from './metaRows';
import type { LanSyncTarget, WiredReplication } from './engineState';
import { lanSyncPush, type PushRowArg } from './hubCommands';
import { toHubForm } from './hubForm';
import { replicationTimings } from './timings';

type Doc = Record<string, unknown>;
type ReplicationState = RxStorageInstanceReplicationState<Doc>;

const RESEED_PAGE = 50;
const PUSH_ROWS = 10;

export interface ReseedScope {
  target: LanSyncTarget;
  name: string;
  collection: RxCollection;
  replication: WiredReplication;
  /** False once the replication was torn down. */
  current(): boolean;
}

function log(action: string, fields: Record<string, unknown>): void {
  logInfo({ context: 'lan-sync', action, ...fields });
}

/** The document as the facility compares it with its base: without the storage's bookkeeping. */
export function docState(stored: Doc): Doc {
  const { _meta: _m, _rev: _r, _attachments: _a, ...rest } = stored;
  return rest;
}

async function push(scope: ReseedScope, rows: PushRowArg[]): Promise<Doc[]> {
  const { target, name } = scope;
  const refused = await lanSyncPush({ hubBaseUrl: target.hubBaseUrl, clinicId: target.clinicId, collection: name, rows });
  return Array.isArray(refused) ? refused : [];
}

async function pushPage(scope: ReseedScope, rows: PushRowArg[]): Promise<void> {
  for (let start = 0; start < rows.length; start += PUSH_ROWS) {
    if (!scope.current()) return;
    await push(scope, rows.slice(start, start + PUSH_ROWS));
  }
}

/** One walk over the collection; true when it reached the end. */
async function walk(scope: ReseedScope, state: ReplicationState): Promise<{ done: boolean; pushed: number }> {
  const { collection } = scope;
  const primaryPath = collection.schema.primaryPath as string;
  const schemaVersion = collection.schema.version;
  let checkpoint: unknown;
  let pushed = 0;
  for (;;) {
    if (!scope.current()) return { done: false, pushed };
    const page = await getChangedDocumentsSince(collection.storageInstance as never, RESEED_PAGE, checkpoint as never);
    if (page.documents.length === 0) return { done: true, pushed };
    checkpoint = page.checkpoint;
    const stored = page.documents as Doc[];
    const bases = await getAssumedMasterState(state, stored.map((d) => String(d[primaryPath])));
    const rows: PushRowArg[] = [];
    for (const doc of stored) {
      const base = bases[String(doc[primaryPath])];
      const here = docState(doc);
      // Without a base the document was never in step: the facility pushes it as a local change.
      if (!base || !state.input.conflictHandler.isEqual(base.docData, here as typeof base.docData, 'morvid-reseed')) continue;
      const hubForm = toHubForm(here, collection);
      rows.push({ newDocumentState: hubForm, assumedMasterState: toHubForm(base.docData as Doc, collection), schemaVersion });
    }
    pushed += rows.length;
    await pushPage(scope, rows);
  }
}

/**
 * Pushes the collection's in-step documents to the hub instance once, retrying after a failure
 * while the replication runs; the storage stays "seed pending" until a walk has completed.
 */
export async function reseedInstance(scope: ReseedScope): Promise<void> {
  const retryMs = replicationTimings().reseedRetryMs;
  const { replication, name } = scope;
  await replication.startPromise;
  const state = replication.internalReplicationState as ReplicationState | undefined;
  if (!state || !scope.current()) return;
  log('reseed-start', { collection: name });
  for (;;) {
    try {
      const { done, pushed } = await walk(scope, state);
      if (!done) {
        log('reseed-abandoned', { collection: name, pushed });
        return;
      }
      await writeSeedMarker(state.input.metaInstance as unknown as MetaStorage, false, scope.target.db.token);
      log('reseed-done', { collection: name, pushed });
      return;
    } catch (err) {
      log('reseed-failed', { collection: name, error: safeErrorText(err), retryInMs: retryMs });
    }
    await new Promise((resolve) => setTimeout(resolve, retryMs));
    if (!scope.current() || replication.isStopped()) return;
  }
}
