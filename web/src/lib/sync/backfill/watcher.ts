/**
 * The back-fill watcher: one per process, for one clinic database. It starts a collection's
 * history walk as soon as that collection's first (working-set) pass ends, and rescans every
 * minute, which resumes walks that paused for low disk or failed. Re-sync of this device clears
 * every cursor and starts the walks again from the newest document.
 *
 * The walks ask the hub that replication currently runs against (for this database), and the hub
 * the watcher was started with only while none runs: after a failover the history would otherwise
 * keep asking a hub that is gone. A walk goes on only while its collection replicates: its pages
 * are merged with the bases that replication keeps (pulledWrites.ts), and the next first pass
 * starts it again after a teardown.
 */

import type { Subscription } from 'rxjs';
import type { ClinicDatabase } from '../../../db';
import { errorMessage, logInfo } from '../../log';
import { replicatedCollections } from '../collections';
import { awaitPendingVerifications } from '../convergence/verify';
import { currentTarget, pass1Completions, pass1DoneCollections } from '../replication/engineState';
import { noteReadRefusal } from '../status/refusals';
import { canWriteWithBases } from './pulledWrites';
import { clearBackfillState, readBackfillState } from './backfillState';
import { clearBackfillCounts } from './counts';
import { runBackfillLoop, type BackfillContext } from './step';

export const BACKFILL_RESCAN_MS = 60_000;

function log(action: string, fields: Record<string, unknown> = {}): void {
  logInfo({ context: 'backfill', action, ...fields });
}

interface RunningWatcher {
  db: ClinicDatabase;
  stop: () => Promise<void>;
}

let current: RunningWatcher | null = null;

/** Starts walking the history of every collection whose first pass has ended; returns its (asynchronous) stop. */
export function startBackfillWatcher(
  db: ClinicDatabase,
  hubBaseUrl: string,
  clinicId: string,
  rescanMs: number = BACKFILL_RESCAN_MS,
): () => Promise<void> {
  let stopped = false;
  const loops = new Map<string, Promise<void>>();
  let scanning: Promise<void> | null = null;

  const contextFor = (collectionName: string): BackfillContext => {
    const target = currentTarget();
    const hub = target && target.db === db ? target : { hubBaseUrl, clinicId };
    return { db, hubBaseUrl: hub.hubBaseUrl, clinicId: hub.clinicId, collectionName };
  };

  const startCollection = (name: string) => {
    if (stopped || loops.has(name)) return;
    const loop = runBackfillLoop(contextFor(name), undefined, () => stopped || !canWriteWithBases(name))
      .then(() => undefined)
      .catch((err: unknown) => {
        noteReadRefusal(err, { collectionName: name, source: 'backfill-pull' });
        log('backfill-loop-failed', { collection: name, error: errorMessage(err) });
      })
      .finally(() => loops.delete(name));
    loops.set(name, loop);
  };

  const scan = () => {
    if (scanning) return;
    scanning = (async () => {
      try {
        const state = await readBackfillState();
        const done = pass1DoneCollections();
        for (const name of replicatedCollections) {
          if (stopped) return;
          if (!state.complete[name] && done.has(name) && name in db.collections) startCollection(name);
        }
      } catch (err) {
        log('resume-incomplete-scan-failed', { error: errorMessage(err) });
      } finally {
        scanning = null;
      }
    })();
  };

  const subscription: Subscription = pass1Completions.subscribe((name) => {
    if (name in db.collections) startCollection(name);
  });
  scan();
  const timer = setInterval(scan, rescanMs);

  return async () => {
    stopped = true;
    subscription.unsubscribe();
    clearInterval(timer);
    await scanning;
    await Promise.allSettled([...loops.values()]);
    await awaitPendingVerifications();
  };
}

function replaceWatcher(db: ClinicDatabase, hubBaseUrl: string, clinicId: string): void {
  void current?.stop();
  current = { db, stop: startBackfillWatcher(db, hubBaseUrl, clinicId) };
}

/** Starts the watcher for this database unless one already serves it (that one stays as it is). */
export function ensureBackfillWatcher(db: ClinicDatabase, hubBaseUrl: string, clinicId: string): void {
  if (current?.db === db) return;
  replaceWatcher(db, hubBaseUrl, clinicId);
}

export function restartBackfillWatcher(db: ClinicDatabase, hubBaseUrl: string, clinicId: string): void {
  replaceWatcher(db, hubBaseUrl, clinicId);
  log('watcher-restarted');
}

/** "Re-sync this device": forget every cursor and complete mark and walk each history again. */
export async function resyncDevice(db: ClinicDatabase, hubBaseUrl: string, clinicId: string): Promise<void> {
  await clearBackfillState();
  clearBackfillCounts();
  restartBackfillWatcher(db, hubBaseUrl, clinicId);
  logInfo({ context: 'resync-device', action: 'resync-started', clinicId });
}

/** Stops the running watcher and waits for its walks (closing the database, tests). */
export async function stopBackfillWatcher(): Promise<void> {
  const running = current;
  current = null;
  await running?.stop();
}
