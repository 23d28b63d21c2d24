/**
 * The restore report view shared by the restore card and the restore dialog: what a finished
 * restore wrote, and, once the clinic's sync settled, which records survived, with the offer to
 * recover patients another device deleted meanwhile.
 */

import { useState } from 'react';
import { useTranslation } from 'react-i18next';
import { useDatabase } from '../../lib/dbContext';
import { recoverDeletedAfterRestore, type RestoreReport } from '../../lib/restore/report';
import { useCurrentStaff } from '../../lib/staff/useCurrentStaff';
import { Button } from '../common/Button';

export function DeletedRecoveryPrompt({ deletedRecoverable }: { deletedRecoverable: number | null }) {
  const { t } = useTranslation();
  const { db } = useDatabase();
  const { can } = useCurrentStaff();
  const [working, setWorking] = useState(false);
  const [outcome, setOutcome] = useState<{ recovered: number; failed: number } | null>(null);
  if (!deletedRecoverable || !can('patients.delete')) return null;
  const recover = async () => {
    if (!db) return;
    setWorking(true);
    try {
      setOutcome(await recoverDeletedAfterRestore(db));
    } finally {
      setWorking(false);
    }
  };
  return (
    <div className="mt-3 rounded-md border border-border p-3 text-sm" data-testid="restore-deleted-prompt">
      <p>{t('backup.restoreDeletedPrompt', { count: deletedRecoverable, deletedCount: deletedRecoverable })}</p>
      {outcome === null ? (
        <Button size="sm" className="mt-2" disabled={working} onClick={() => void recover()}>
          {working && <span className="inline-block h-3 w-3 animate-spin rounded-full border-2 border-current border-t-transparent" />}
          {t('backup.restoreDeletedAction')}
        </Button>
      ) : outcome.failed > 0 ? (
        <p className="mt-2 text-destructive">{t('backup.restoreDeletedFailed', { count: outcome.failed, failed: outcome.failed })}</p>
      ) : (
        <p className="mt-2">{t('backup.restoreDeletedRecovered', { count: outcome.recovered, recovered: outcome.recovered })}</p>
      )}
    </div>
  );
}

export function RestoreReportView({ report }: { report: RestoreReport }) {
  const { t } = useTranslation();
  return (
    <div className="space-y-2 text-sm" data-testid="restore-report" data-stage={report.stage} role="status">
      {report.stage === 'syncing' && <p>{t('backup.restoreSyncing', { restored: report.restored })}</p>}
      {report.stage === 'settled' && (
        <>
          <p>
            {t('backup.restoreResultLine', {
              restored: report.survivedRestored ?? report.restored,
              updated: report.survivedUpdated ?? report.updated,
              skipped: report.skipped,
              superseded: report.superseded,
            })}
          </p>
          {(report.reverted ?? 0) > 0 && <p className="text-amber-700">{t('backup.restoreRevertedLine', { reverted: report.reverted })}</p>}
          <DeletedRecoveryPrompt deletedRecoverable={report.deletedRecoverable} />
        </>
      )}
      {report.stage === 'timedOut' && <p>{t('backup.restoreStillSyncing')}</p>}
      {report.stage === 'held' && <p>{t('backup.restoreHeld')}</p>}
      {report.stage !== 'syncing' && report.failed > 0 && (
        <p role="alert" className="text-destructive">
          {t('backup.restoreFailedLine', { failed: report.failed })}
        </p>
      )}
      {report.stage !== 'syncing' && report.mode === 'full' && report.superseded > 0 && (
        <p className="text-amber-700">{t('backup.restoreSupersededWarning', { superseded: report.superseded })}</p>
      )}
    </div>
  );
}
