/**
 * The restore report: after a restore, follow the restored records out to the clinic and tell
 * which of them survived. The report starts in stage "syncing" and settles once, when nothing is
 * left to push (or after 30 s): "held" while the restore marker keeps this device from sharing,
 * else "settled" (or "timedOut"). Settling counts, for a merge restore, which restored records are
 * still live, which another device reverted, and how many of those patients can be recovered.
 */

import { useCallback, useEffect, useRef, useState } from 'react';
import type { RxCollection } from 'rxdb';
import { distinctUntilChanged, map } from 'rxjs';
import { syncStatus } from '../sync';
import { supersededCount } from '../sync/conflicts/supersession';
import type { ClinicDatabase } from '../../db';
import { undeletePatient } from '../patients/patientOps';
import { errorMessage, logInfo } from '../log';
import { hasRestoreMarker, type RestoreMode } from './marker';
import { clearRestoredIdRegistry, restoredIdRegistry } from './registry';
import type { RestoreResult } from './restore';

export const REPORT_SETTLE_TIMEOUT_MS = 30_000;
export const SURVIVAL_PAGE = 1000;

export type ReportStage = 'syncing' | 'settled' | 'held' | 'timedOut';

export interface RestoreSurvival {
  survivedRestored: number | null;
  survivedUpdated: number | null;
  reverted: number | null;
  deletedRecoverable: number | null;
}

export interface RestoreReport extends RestoreResult, RestoreSurvival {
  mode: RestoreMode;
  stage: ReportStage;
  superseded: number;
}

const NO_SURVIVAL: RestoreSurvival = { survivedRestored: null, survivedUpdated: null, reverted: null, deletedRecoverable: null };

function pages<T>(items: T[], size: number): T[][] {
  const out: T[][] = [];
  for (let at = 0; at < items.length; at += size) out.push(items.slice(at, at + size));
  return out;
}

function collectionOf(db: ClinicDatabase, name: string): RxCollection | undefined {
  return (db.collections as unknown as Record<string, RxCollection | undefined>)[name];
}

/** Which of a merge restore's records are still live (full mode and an empty registry: nulls). */
export async function checkRestoreSurvival(db: ClinicDatabase, mode: RestoreMode): Promise<RestoreSurvival> {
  if (mode === 'full' || restoredIdRegistry.size === 0) return NO_SURVIVAL;
  const out = { survivedRestored: 0, survivedUpdated: 0, reverted: 0, deletedRecoverable: 0 };
  for (const [name, ids] of restoredIdRegistry) {
    const collection = collectionOf(db, name);
    if (!collection) {
      logInfo({ context: 'restore-settle', action: 'collection-unresolved', collection: name });
      continue;
    }
    for (const page of pages([...ids.keys()], SURVIVAL_PAGE)) {
      const live = await collection.findByIds(page).exec();
      const absent: string[] = [];
      for (const id of page) {
        if (!live.has(id)) absent.push(id);
        else if (ids.get(id) === 'inserted') out.survivedRestored += 1;
        else out.survivedUpdated += 1;
      }
      out.reverted += absent.length;
      if (name === 'patients' && absent.length > 0) {
        const stored = await collection.storageInstance.findDocumentsById(absent, true);
        out.deletedRecoverable += stored.filter((d) => d._deleted).length;
      }
    }
  }
  return out;
}

/** Brings back the merge-restored patients that another device deleted meanwhile. */
export async function recoverDeletedAfterRestore(db: ClinicDatabase): Promise<{ recovered: number; failed: number }> {
  const ids = restoredIdRegistry.get('patients');
  let recovered = 0;
  let failed = 0;
  if (!ids) return { recovered, failed };
  for (const page of pages([...ids.keys()], SURVIVAL_PAGE)) {
    const live = await db.patients.findByIds(page).exec();
    for (const id of page) {
      if (live.has(id)) continue;
      try {
        if ((await undeletePatient(db, id)).status === 'recovered') recovered += 1;
      } catch (err) {
        failed += 1;
        logInfo({ context: 'restore-settle', action: 'recover-deleted-failed', id, error: errorMessage(err) });
      }
    }
  }
  return { recovered, failed };
}

export interface RestoreReportHandle {
  report: RestoreReport | null;
  startReport: (result: RestoreResult & { mode: RestoreMode }) => void;
  resetReport: () => void;
}

export function useRestoreReport(db: ClinicDatabase | null): RestoreReportHandle {
  const [report, setReport] = useState<RestoreReport | null>(null);
  const generation = useRef(0);

  const startReport = useCallback((result: RestoreResult & { mode: RestoreMode }) => {
    generation.current += 1;
    setReport({ ...result, stage: 'syncing', superseded: 0, ...NO_SURVIVAL });
  }, []);

  const resetReport = useCallback(() => {
    generation.current += 1;
    clearRestoredIdRegistry();
    setReport(null);
  }, []);

  const syncing = report?.stage === 'syncing';
  const mode = report?.mode;
  useEffect(() => {
    if (!syncing || !mode) return;
    const mine = generation.current;
    let settled = false;
    const settle = async (reason: 'pending-zero' | 'timeout') => {
      if (settled) return;
      settled = true;
      const held = hasRestoreMarker();
      const stage: ReportStage = held ? 'held' : reason === 'timeout' ? 'timedOut' : 'settled';
      let survival = NO_SURVIVAL;
      try {
        if (db) survival = await checkRestoreSurvival(db, mode);
      } catch (err) {
        logInfo({ context: 'restore-settle', action: 'survival-check-failed', error: errorMessage(err) });
      }
      if (generation.current !== mine) return;
      setReport((current) => (current && current.stage === 'syncing' ? { ...current, stage, superseded: supersededCount.getValue(), ...survival } : current));
    };
    const timer = setTimeout(() => void settle('timeout'), REPORT_SETTLE_TIMEOUT_MS);
    const subscription = syncStatus.pipe(map((s) => s.pendingCount), distinctUntilChanged()).subscribe((count) => {
      if (count === 0) void settle('pending-zero');
    });
    return () => {
      clearTimeout(timer);
      subscription.unsubscribe();
    };
  }, [syncing, mode, db]);

  return { report, startReport, resetReport };
}
