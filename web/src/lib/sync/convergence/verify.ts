/**
 * Verification of one updatedAt range after a collection's first pass and after each back-fill
 * page: this device's digest against the hub's, compared at once and again after 1, 2 and 4 s
 * while they differ (a page may still be on its way), so only a lasting mismatch is surfaced in the
 * sync status. One verification per collection at a time; a request for a busy collection is
 * dropped, not queued. Errors of the comparison end the verification and reach the caller.
 */

import type { RxCollection } from 'rxdb';
import type { ClinicDatabase } from '../../../db';
import { logInfo } from '../../log';
import type { UpdatedAtRange } from '../replication/engineState';
import { patchSyncStatus, syncStatus } from '../status/syncStatus';
import { compareDigest } from './digest';

export const VERIFY_RETRIES = 3;
const RETRY_BASE_MS = 1_000;

export interface VerifyOptions {
  db: ClinicDatabase;
  hubBaseUrl: string;
  clinicId: string;
  /** Replaces the pause between comparisons (tests). */
  wait?: (ms: number) => Promise<void>;
}

const running = new Set<string>();
const tasks = new Set<Promise<void>>();

const sleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

function log(action: string, fields: Record<string, unknown>): void {
  logInfo({ context: 'digest', action, ...fields });
}

export function verifyConvergence(name: string, range: UpdatedAtRange, options: VerifyOptions): Promise<void> {
  if (running.has(name)) {
    log('verification-coalesced', { collection: name });
    return Promise.resolve();
  }
  running.add(name);
  const task = runVerification(name, range, options).finally(() => {
    running.delete(name);
    tasks.delete(task);
  });
  tasks.add(task);
  return task;
}

async function runVerification(name: string, range: UpdatedAtRange, options: VerifyOptions): Promise<void> {
  const collection = (options.db.collections as unknown as Record<string, RxCollection | undefined>)[name];
  if (!collection) throw new Error(`digest: no local collection ${name}`);
  const wait = options.wait ?? sleep;
  const target = { collection, hubBaseUrl: options.hubBaseUrl, clinicId: options.clinicId };
  for (let attempts = 0; ; ) {
    const result = await compareDigest(name, range.minUpdatedAt, range.maxUpdatedAt, target);
    patchSyncStatus({ lastDigest: { collection: name, match: result.match, checkedAt: Date.now() } });
    if (result.match) {
      if (attempts > 0) log('convergence-recovered', { collection: name, attempts });
      else log('convergence-match', { collection: name });
      if (syncStatus.getValue().digestMismatch?.collection === name) patchSyncStatus({ digestMismatch: null });
      return;
    }
    if (attempts >= VERIFY_RETRIES) {
      log('mismatch-surfaced', { collection: name, attempts });
      patchSyncStatus({ digestMismatch: { collection: name, attempts } });
      return;
    }
    attempts += 1;
    log('mismatch-retry', { collection: name, attempt: attempts });
    await wait(RETRY_BASE_MS * 2 ** (attempts - 1));
  }
}

/** Ends when every verification running now has ended, however it ended. */
export async function awaitPendingVerifications(): Promise<void> {
  await Promise.allSettled([...tasks]);
}
