/**
 * What LAN sync says about itself: the observable status record, the most urgent impediment that
 * needs a person (a restart, an update, an unlock of the host), the collections whose last step
 * failed, and the two hub flags the banners show. Every value is current at once and notifies on
 * change; each write publishes a new record.
 */

import { BehaviorSubject } from 'rxjs';
import { logInfo } from '../../log';
import { wiredCount } from '../replication/engineState';

export type SyncState = 'idle' | 'connecting' | 'syncing' | 'offline' | 'error';

export interface BatchProgress {
  synced: number;
  total: number;
  collection: string;
}

export interface SyncStatus {
  state: SyncState;
  error: string | null;
  errorKey?: 'sync.refused';
  collections: number;
  batchProgress: BatchProgress;
  deviceCount: number;
  lastSyncedAt: number | null;
  pendingCount: number;
  pass1Hint?: boolean;
  legsFlowing?: boolean;
  convergence?: 'unprobed' | 'converged' | 'stale';
  awaitingReconnect?: boolean;
  backfillPaused?: 'low-disk' | null;
  backfillProgress?: { synced: number; total: number };
  lastDigest?: { collection: string; match: boolean; checkedAt: number };
  digestMismatch?: { collection: string; attempts: number } | null;
}

export const EMPTY_BATCH_PROGRESS: BatchProgress = { synced: 0, total: 0, collection: '' };

export const syncStatus = new BehaviorSubject<SyncStatus>({
  state: 'idle',
  error: null,
  collections: 0,
  batchProgress: EMPTY_BATCH_PROGRESS,
  deviceCount: 0,
  lastSyncedAt: null,
  pendingCount: 0,
});

/** Changes the named fields and keeps the rest. */
export function patchSyncStatus(fields: Partial<SyncStatus>): void {
  syncStatus.next({ ...syncStatus.getValue(), ...fields });
}

/**
 * Replaces the whole record (the start's "connecting" and "syncing" and the teardown's "idle"):
 * only lastSyncedAt and pendingCount survive, and what the caller names.
 */
export function replaceSyncStatus(fields: Pick<SyncStatus, 'state' | 'collections' | 'batchProgress' | 'deviceCount'>): void {
  const { lastSyncedAt, pendingCount } = syncStatus.getValue();
  syncStatus.next({ error: null, ...fields, lastSyncedAt, pendingCount });
}

// ---- impediments ----

export type SyncImpediment = 'needs-restart' | 'needs-update' | 'needs-unlock';

const RANK: Record<SyncImpediment, number> = { 'needs-restart': 0, 'needs-update': 1, 'needs-unlock': 2 };

export const syncImpediment = new BehaviorSubject<SyncImpediment | null>(null);

/** A less urgent impediment never replaces a more urgent one, and is not remembered behind it. */
export function raiseImpediment(value: SyncImpediment): void {
  const current = syncImpediment.getValue();
  if (current === value) return;
  if (current === null || RANK[current] >= RANK[value]) syncImpediment.next(value);
}

export function clearImpediment(value: SyncImpediment): void {
  if (syncImpediment.getValue() === value) syncImpediment.next(null);
}

// ---- hub flags ----

/** The hub did not say that it arbitrates causality (or could not be asked). Published on every setting. */
export const hubUnarbitrated = new BehaviorSubject<boolean>(false);
/** This device cannot take over as host. Published only on change. */
export const noBackupHost = new BehaviorSubject<boolean>(false);

export function setHubUnarbitrated(value: boolean): void {
  hubUnarbitrated.next(value);
}

export function setNoBackupHost(value: boolean): void {
  if (noBackupHost.getValue() !== value) noBackupHost.next(value);
}

// ---- errored collections and the status latch ----

/** Wired collections whose last replication step failed or whose read was refused. */
export const erroredCollections = new Set<string>();

export type LatchSource = 'pull-success' | 'push-success' | 'churn-brake-false-alarm' | 'already-active-guard';

/** Back to "syncing" once no wired collection is left in error. */
export function recoverStatusLatch(from: LatchSource, options: { clearErrored?: boolean; collectionName?: string } = {}): void {
  if (from === 'pull-success' || from === 'push-success') clearImpediment('needs-unlock');
  if (options.clearErrored) erroredCollections.clear();
  else if (options.collectionName !== undefined) erroredCollections.delete(options.collectionName);
  if (wiredCount() === 0 || erroredCollections.size > 0) return;
  const status = syncStatus.getValue();
  if (status.state !== 'error' && status.state !== 'offline') return;
  const { errorKey: _dropped, ...rest } = status;
  syncStatus.next({ ...rest, state: 'syncing', error: null, collections: wiredCount() });
  logInfo({ context: 'lan-sync', action: 'status-latch-recovered', from });
}
