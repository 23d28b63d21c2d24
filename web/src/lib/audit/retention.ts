/**
 * Audit retention: the device that hosts the clinic's hub moves audit rows older than a year from
 * auditLogs into auditLogsArchive, a batch of 1,000 at a time, oldest first, with a cursor kept in
 * the bootstrap database so that an interrupted sweep resumes where it stopped. The archive
 * replicates like any other collection, so the other devices follow without running this.
 *
 * A row leaves auditLogs only once the archive holds it (a row the archive already has counts as
 * held); a row the archive refused for another reason stays, and the run ends there. A row counts
 * as archived only once its removal from auditLogs succeeded; one whose removal failed stays, the
 * cursor stops before it and the run ends, so the next pass takes it up again.
 *
 * The watcher starts a run whenever the host role is published (at once and on every change), one
 * run at a time per watcher; other callers (backups, the migration dialog, the restore dialog) run
 * it directly before they write.
 */

import type { Subscription } from 'rxjs';
import type { ClinicDatabase } from '../../db';
import { findLive } from '../../db/access';
import type { AuditLogDoc } from '../../db/types';
import { errorMessage, logInfo } from '../log';
import { hostRole, markBackfillComplete, readBackfillState, saveBackfillCursor, type BackfillCursor } from '../sync';

export const AUDIT_RETENTION_WINDOW_MS = 31_536_000_000;
export const AUDIT_RETENTION_BATCH_SIZE = 1000;
export const AUDIT_RETENTION_CURSOR_KEY = 'auditLogRetentionBackfill';

export interface AuditRetentionProgress {
  collection: 'auditLogs';
  current: number;
  total: number;
}

export interface AuditRetentionOptions {
  windowMs?: number;
  batchSize?: number;
  now?: () => number;
  /** Called after every batch; the default gives the page one turn of its event loop. */
  yieldStep?: () => Promise<void>;
  onProgress?: (progress: AuditRetentionProgress) => void;
}

export interface AuditRetentionResult {
  ranMove: boolean;
  archived: number;
  batches: number;
}

function log(action: string, fields: Record<string, unknown> = {}): void {
  logInfo({ context: 'audit-retention', action, ...fields });
}

const zeroDelay = () => new Promise<void>((resolve) => setTimeout(resolve, 0));

async function readCursor(): Promise<BackfillCursor | null> {
  return (await readBackfillState()).cursors[AUDIT_RETENTION_CURSOR_KEY] ?? null;
}

/** The rows of one batch go into the archive; answers the ids the archive now holds. */
async function archiveBatch(db: ClinicDatabase, rows: AuditLogDoc[]): Promise<{ held: string[]; refused: { id: string; status: number }[] }> {
  const result = await db.auditLogsArchive.bulkInsert(rows);
  const held = new Set(result.success.map((d) => d.id));
  const refused: { id: string; status: number }[] = [];
  for (const err of result.error) {
    const id = String(err.documentId);
    if (err.status === 409) {
      log('archive-insert-conflict', { documentId: id });
      held.add(id);
    } else {
      refused.push({ id, status: err.status });
    }
  }
  return { held: rows.map((r) => r.id).filter((id) => held.has(id)), refused };
}

/** Removes the archived rows from auditLogs; answers the ids whose removal failed. */
async function removeArchived(db: ClinicDatabase, ids: string[]): Promise<Set<string>> {
  if (ids.length === 0) return new Set();
  try {
    const outcome = await db.auditLogs.bulkRemove(ids);
    return new Set(outcome.error.map((e) => String(e.documentId)));
  } catch (err) {
    log('remove-failed', { error: errorMessage(err), count: ids.length });
    return new Set(ids);
  }
}

export async function runAuditRetention(db: ClinicDatabase, options: AuditRetentionOptions = {}): Promise<AuditRetentionResult> {
  const windowMs = options.windowMs ?? AUDIT_RETENTION_WINDOW_MS;
  const batchSize = options.batchSize ?? AUDIT_RETENTION_BATCH_SIZE;
  const now = options.now ?? Date.now;
  const yieldStep = options.yieldStep ?? zeroDelay;

  const role = hostRole.getValue();
  if (role !== 'hosting') {
    log('skip-not-host', { role });
    return { ranMove: false, archived: 0, batches: 0 };
  }

  const cutoff = now() - windowMs;
  const total = await db.auditLogs.count().exec();
  let from: number | null = (await readCursor())?.updatedAt ?? null;
  if (from !== null) log('resume-from-cursor', { fromTimestamp: from, progressTotal: total });

  let archived = 0;
  let batches = 0;
  for (;;) {
    if (hostRole.getValue() !== 'hosting') {
      log('abort-demoted-mid-run', { archived, batches });
      return { ranMove: true, archived, batches };
    }
    const timestamp = from === null ? { $lt: cutoff } : { $lt: cutoff, $gte: from };
    const docs = await findLive(db.auditLogs, {
      selector: { timestamp },
      sort: [{ timestamp: 'asc' }, { id: 'asc' }],
      limit: batchSize,
    }).exec();
    if (docs.length === 0) {
      if (from !== null) {
        // Rows older than the cursor can arrive later (by replication): sweep from the oldest again.
        from = null;
        continue;
      }
      await markBackfillComplete(AUDIT_RETENTION_CURSOR_KEY);
      break;
    }
    const rows = docs.map((d) => d.toMutableJSON() as AuditLogDoc);
    const { held, refused } = await archiveBatch(db, rows);
    const notRemoved = await removeArchived(db, held);
    const removedSet = new Set(held.filter((id) => !notRemoved.has(id)));
    const moved = rows.filter((r) => removedSet.has(r.id));
    // The cursor never passes a row still in auditLogs: the next pass starts at it again.
    const firstKept = rows.findIndex((r) => !removedSet.has(r.id));
    const settled = firstKept === -1 ? rows : rows.slice(0, firstKept);
    if (settled.length > 0) {
      const last = settled[settled.length - 1];
      await saveBackfillCursor(AUDIT_RETENTION_CURSOR_KEY, { updatedAt: last.timestamp, id: last.id });
    }
    if (moved.length > 0) {
      archived += moved.length;
      batches += 1;
    }
    if (refused.length > 0) {
      // Those rows stay in auditLogs; reading on would only find them again.
      throw new Error(`auditLogsArchive refused ${refused.length} row(s): ${refused.map((r) => `${r.id} (${r.status})`).join(', ')}`);
    }
    if (notRemoved.size > 0) {
      // Archived but still in auditLogs: counted for neither; the next pass removes them.
      log('remove-failed-kept-for-next-pass', { count: notRemoved.size, ids: [...notRemoved].slice(0, 10), archived, batches });
      return { ranMove: true, archived, batches };
    }
    from = moved[moved.length - 1].timestamp;
    try {
      options.onProgress?.({ collection: 'auditLogs', current: archived, total });
    } catch (err) {
      log('progress-callback-threw', { error: errorMessage(err) });
    }
    log('batch-moved', { count: moved.length, batches });
    await yieldStep();
  }
  log('sweep-complete', { archived, batches, cutoff, cutoffIso: new Date(cutoff).toISOString(), scanned: total });
  return { ranMove: true, archived, batches };
}

// ---- the watcher ----

interface Watcher {
  db: ClinicDatabase;
  subscription: Subscription | null;
  stopped: boolean;
  inFlight: Promise<void> | null;
}

let watcher: Watcher | null = null;

function trigger(w: Watcher): void {
  if (w.stopped) {
    log('watcher-run-dropped', { reason: 'stopped' });
    return;
  }
  if (w.inFlight) {
    log('watcher-run-dropped', { reason: 'in-flight' });
    return;
  }
  w.inFlight = runAuditRetention(w.db)
    .then(() => undefined)
    .catch((err: unknown) => log('watcher-run-failed', { error: errorMessage(err) }))
    .finally(() => {
      w.inFlight = null;
    });
}

/** Starts the watcher for this database once; a watcher of another database is stopped first. */
export function ensureAuditRetentionWatcherStarted(db: ClinicDatabase): void {
  if (watcher && watcher.db === db && !watcher.stopped) return;
  stopAuditRetentionWatcher();
  const w: Watcher = { db, subscription: null, stopped: false, inFlight: null };
  watcher = w;
  log('watcher-started', { databaseInstanceToken: db.token });
  w.subscription = hostRole.subscribe(() => trigger(w));
}

export function stopAuditRetentionWatcher(): void {
  const w = watcher;
  if (!w) return;
  w.stopped = true;
  w.subscription?.unsubscribe();
  watcher = null;
  log('watcher-stopped', { databaseInstanceToken: w.db.token });
}

/** The run the watcher has in flight, if any (tests and the page's teardown wait for it). */
export function auditRetentionWatcherRun(): Promise<void> | null {
  return watcher?.inFlight ?? null;
}
