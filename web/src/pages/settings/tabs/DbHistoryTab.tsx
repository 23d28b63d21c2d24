/**
 * The settings tab "dbHistory": every backup recorded in the backup catalog (before migrations,
 * before restores, to the destinations) with its integrity, re-checked against the file on disk,
 * and the way into the restore dialog for one of them.
 */

import { useEffect, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { RestoreDialog } from '../../../components/backup/RestoreDialog';
import { backupDateShortTime, backupFacts } from '../../../components/backup/backupDates';
import { useNumberLocale } from '../../../i18n/hooks';
import { useDatabase } from '../../../lib/dbContext';
import { Button } from '../../../components/common/Button';
import { listCatalogEntries, type BackupCatalogEntry } from '../../../lib/backup/catalog';
import { sha256OfFile } from '../../../lib/backup/folders';
import { isDesktopShell } from '../../../lib/desktop';
import { errorMessage, logInfo } from '../../../lib/log';
import { useCurrentStaffId } from '../../../lib/staff/useCurrentStaff';

type HistoryStatus = 'recorded' | 'verified' | 'failed';

function log(action: string, fields: Record<string, unknown> = {}): void {
  logInfo({ context: 'databaseHistory', action, ...fields });
}

export function DbHistoryTab() {
  const { t } = useTranslation();
  const locale = useNumberLocale();
  const { clinicId } = useDatabase();
  const staffId = useCurrentStaffId();
  const [entries, setEntries] = useState<BackupCatalogEntry[] | null>(null);
  const [status, setStatus] = useState<Record<string, HistoryStatus>>({});
  const [restoring, setRestoring] = useState<BackupCatalogEntry | null>(null);

  useEffect(() => {
    let live = true;
    (async () => {
      let list: BackupCatalogEntry[];
      try {
        list = await listCatalogEntries();
      } catch (err) {
        log('loadFailed', { error: errorMessage(err) });
        list = [];
      }
      if (!live) return;
      const initial: Record<string, HistoryStatus> = {};
      for (const e of list) {
        initial[e.id] = e.sha256 ? 'recorded' : 'failed';
        if (!e.sha256) {
          console.warn('[Morvid]', { context: 'databaseHistory', message: `Backup catalog entry ${e.id} has an empty sha256 — integrity check failed` });
          log('integrityFailed', { entryId: e.id });
        }
      }
      setEntries(list);
      setStatus(initial);
      if (!isDesktopShell()) return;
      for (const e of list) {
        if (!e.path || !e.sha256) continue;
        let next: HistoryStatus;
        try {
          const computed = await sha256OfFile(e.path);
          next = computed === e.sha256 ? 'verified' : 'failed';
          if (next === 'failed') console.warn(`Backup ${e.id} SHA mismatch on Settings rehash. Stored: ${e.sha256}, computed: ${computed}`);
        } catch (err) {
          console.warn(`Could not read backup file for Settings rehash: ${e.id} at ${e.path}`);
          log('rehashReadFailed', { entryId: e.id, err: errorMessage(err) });
          next = 'failed';
        }
        if (live) setStatus((s) => ({ ...s, [e.id]: next }));
      }
    })();
    return () => {
      live = false;
    };
  }, [restoring]);

  if (entries === null) return <span className="inline-block h-5 w-5 animate-spin rounded-full border-2 border-current border-t-transparent" />;
  const statusKey: Record<HistoryStatus, string> = {
    verified: 'databaseHistory.statusVerified',
    recorded: 'databaseHistory.statusIntegrityRecorded',
    failed: 'databaseHistory.statusFailed',
  };
  return (
    <div className="space-y-3" data-testid="db-history">
      {entries.length === 0 ? (
        <div className="rounded-xl border border-border p-4">
          <p className="font-semibold">{t('databaseHistory.emptyHeading')}</p>
          <p className="text-sm text-muted-foreground">{t('databaseHistory.emptyBody')}</p>
        </div>
      ) : (
        entries.map((e) => (
          <div key={e.id} className="flex items-center justify-between gap-3 rounded-xl border border-border p-4 text-sm" data-testid="db-history-entry" data-status={status[e.id]}>
            <div>
              <p className="font-medium">{backupDateShortTime(e.createdAt, locale)}</p>
              <p className={status[e.id] === 'failed' ? 'text-destructive' : 'text-muted-foreground'}>{t(statusKey[status[e.id] ?? 'recorded'])}</p>
              <p className="text-muted-foreground">
                {backupFacts(t, e, locale)}
              </p>
              {e.location === 'browser-download' && <p className="text-muted-foreground">{t('databaseHistory.locationBrowserDownloadHint')}</p>}
            </div>
            <Button
              variant="outline"
              disabled={status[e.id] === 'failed'}
              onClick={() => {
                log('openRestoreDialog', { entryId: e.id });
                setRestoring(e);
              }}
              data-testid="db-history-restore"
            >
              {t('databaseHistory.restore')}
            </Button>
          </div>
        ))
      )}
      <p className="text-sm text-muted-foreground">{t('databaseHistory.diskUsageNotice')}</p>
      <RestoreDialog
        open={restoring !== null}
        onClose={() => setRestoring(null)}
        preSelectedEntry={restoring ?? undefined}
        caller="settings"
        userId={staffId ?? undefined}
        clinicId={clinicId ?? undefined}
      />
    </div>
  );
}
