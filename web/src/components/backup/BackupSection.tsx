/**
 * The backup section of the settings (backup tab and desktop tab), for administrators: how healthy
 * the backups are, "Backup Now" to every enabled destination (outside the desktop app: the JSON
 * export), the destinations, and the restore card. While it is shown it also runs the automatic
 * backup, once the last one is more than a day old.
 *
 * Every backup takes the one operation slot, so the automatic backup and a press of "Backup Now"
 * close together run one after the other's refusal, never together; audit retention runs first
 * and its failure fails that backup.
 */

import { useCallback, useEffect, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { toast } from 'sonner';
import { writeAuditEntry } from '../../db';
import { useDesktopShell } from '../../hooks/useDesktopShell';
import { runAuditRetention } from '../../lib/audit/retention';
import { failedDestinations, runAutoBackup } from '../../lib/backup/autoBackup';
import { streamDownloadBackupJson } from '../../lib/backup/browserBackup';
import {
  backupHealth,
  cleanupAllDestinations,
  ensureDefaultBackupDestination,
  getBackupDestinations,
  getEnabledBackupDestinations,
  writeBackupToDestinations,
  type BackupDestination,
  type BackupHealth,
} from '../../lib/backup/destinations';
import { acquireBackupOperation, lockedErrorKey, releaseBackupOperation } from '../../lib/backup/operationSlot';
import { formatNumber } from '../../lib/locale/number';
import { errorMessage, logInfo } from '../../lib/log';
import { useCurrentStaffId } from '../../lib/staff/useCurrentStaff';
import { useDatabase } from '../../lib/dbContext';
import { Button } from '../common/Button';
import { DestinationsCard, destinationName } from './DestinationsCard';
import { RestoreCard } from './RestoreCard';

type Progress = { phase: 'archiving'; current: number; total: number } | { phase: 'exporting'; name: string; current: number; total: number };

const HEALTH_STYLE: Record<BackupHealth, string> = {
  good: 'bg-green-100 text-green-900',
  warning: 'bg-amber-100 text-amber-900',
  critical: 'bg-red-100 text-red-900',
  unknown: 'bg-muted text-muted-foreground',
};

const HEALTH_KEY: Record<BackupHealth, string> = {
  good: 'backup.healthGood',
  warning: 'backup.healthWarning',
  critical: 'backup.healthCritical',
  unknown: 'backup.healthUnknown',
};

const ARABIC_LIST_SEPARATOR = '، ';

export function BackupSection() {
  const { t } = useTranslation();
  const { isDesktop } = useDesktopShell();
  const { db, clinicId } = useDatabase();
  const staffId = useCurrentStaffId();
  const [destinations, setDestinations] = useState<BackupDestination[]>(() => (isDesktop ? getBackupDestinations() : []));
  const [running, setRunning] = useState(false);
  const [progress, setProgress] = useState<Progress | null>(null);
  const reload = useCallback(() => setDestinations(getBackupDestinations()), []);
  // The default folder is set up when the section opens; a backup asked for before that ends
  // waits for it (on a loaded computer an early click found no destination and reported a failure).
  const defaultReady = useRef<Promise<void>>(Promise.resolve());

  useEffect(() => {
    let live = true;
    (async () => {
      if (isDesktop) {
        const ready = ensureDefaultBackupDestination().then(
          () => undefined,
          (err: unknown) => logInfo({ context: 'backup', action: 'default-destination-failed', error: errorMessage(err) }),
        );
        defaultReady.current = ready;
        await ready;
        if (live) reload();
      }
      await runAutoBackup(db, isDesktop);
      if (live && isDesktop) reload();
    })();
    return () => {
      live = false;
    };
  }, [db, isDesktop, reload]);

  const archiving = (p: { current: number; total: number }) => setProgress({ phase: 'archiving', current: p.current, total: p.total });
  const exporting = (p: { collection: string; current: number; total: number }) =>
    setProgress({ phase: 'exporting', name: p.collection, current: p.current, total: p.total });

  const backupNow = async () => {
    if (!db) {
      console.info('[Morvid] Backup skipped — no db', { hasDb: false, hasUser: staffId !== null });
      toast.error(t('backup.error.notLoggedIn'));
      return;
    }
    if (!acquireBackupOperation('backup')) {
      toast.error(t(lockedErrorKey()));
      return;
    }
    setRunning(true);
    try {
      await defaultReady.current;
      await runAuditRetention(db, { onProgress: archiving });
      const enabled = getEnabledBackupDestinations();
      const results = await writeBackupToDestinations(db, enabled, exporting);
      await cleanupAllDestinations(enabled, results);
      reload();
      const saved = results.filter((r) => r.ok);
      const failed = failedDestinations(results);
      if (saved.length > 0 && failed.length === 0) {
        toast.success(t('backup.nativeBackupComplete', { count: saved.length, n: formatNumber(saved.length) }));
      } else if (saved.length > 0) {
        toast.warning(t('backup.partialFanOut', { saved: saved.length, count: results.length, failed: failed.map((f) => destinationName(t, f.label)).join(ARABIC_LIST_SEPARATOR) }));
        console.error('[Morvid]', { context: 'backup.nativeCreate', reason: 'partial-fan-out', configured: results.length, succeeded: saved.length, failed });
      } else {
        console.error('[Morvid]', { context: 'backup.nativeCreate', reason: 'all-destinations-failed', destinations: results.length });
        toast.error(t('backup.error.createFailed'));
      }
    } catch (err) {
      console.error('[Morvid]', { context: 'backup.nativeCreate', error: errorMessage(err) });
      toast.error(t('backup.error.createFailed'));
    } finally {
      setRunning(false);
      setProgress(null);
      releaseBackupOperation('backup');
    }
  };

  const exportJson = async () => {
    if (!db) {
      toast.error(t('diagnostic.exportFailed'));
      return;
    }
    if (!acquireBackupOperation('backup')) {
      toast.error(t(lockedErrorKey()));
      return;
    }
    setRunning(true);
    try {
      await runAuditRetention(db, { onProgress: archiving });
      await streamDownloadBackupJson(db, exporting);
      await writeAuditEntry(db, staffId ?? 'bootstrap', clinicId ?? '', 'create', 'staff', 'backup', null, 'backup_export', null, new Date().toISOString());
      toast.success(t('diagnostic.exportDone'));
    } catch (err) {
      console.error('[Morvid]', { context: 'backup.create', error: errorMessage(err) });
      toast.error(t('diagnostic.exportFailed'));
    } finally {
      setRunning(false);
      setProgress(null);
      releaseBackupOperation('backup');
    }
  };

  const health = backupHealth(destinations, isDesktop);
  return (
    <div className="space-y-4" data-testid="backup-section">
      <div>
        <h2 className="text-lg font-semibold">{t('backup.title')}</h2>
        <p className="text-sm text-muted-foreground">{t(isDesktop ? 'backup.description' : 'backup.descriptionBrowser')}</p>
      </div>
      {isDesktop && (
        <div className="flex flex-wrap items-center gap-2 text-sm" data-testid="backup-status">
          <span className="font-medium">{t('backup.backupStatus')}</span>
          <span className={`rounded-full px-2.5 py-0.5 text-xs font-medium ${HEALTH_STYLE[health]}`} data-testid="backup-health" data-health={health}>
            {t(HEALTH_KEY[health])}
          </span>
        </div>
      )}
      <section className="rounded-xl border border-border p-4" data-testid="backup-create">
        <h3 className="font-semibold">{t(isDesktop ? 'backup.createBackup' : 'diagnostic.exportData')}</h3>
        <p className="text-sm text-muted-foreground">{t(isDesktop ? 'backup.createDescriptionDesktop' : 'diagnostic.exportDescription')}</p>
        {!isDesktop && (
          <p className="mt-2 rounded-md border border-amber-300 bg-amber-50 p-2 text-sm text-amber-900" role="note">
            {t('diagnostic.unencryptedWarning')}
          </p>
        )}
        <Button className="mt-3" onClick={() => void (isDesktop ? backupNow() : exportJson())} disabled={running || !db} data-testid="backup-now">
          {running && <span className="inline-block h-3 w-3 animate-spin rounded-full border-2 border-current border-t-transparent" />}
          {isDesktop ? t(running ? 'backup.creating' : 'backup.backupNow') : t(running ? 'diagnostic.exporting' : 'diagnostic.exportData')}
        </Button>
        {running && progress && (
          <div className="mt-3 text-sm" data-testid="backup-progress">
            <p>
              {progress.phase === 'archiving'
                ? t('backup.archivingAuditLogs', { current: progress.current, total: progress.total })
                : t('backup.exportingCollection', { name: progress.name })}
            </p>
            <progress className="w-full" value={progress.current} max={Math.max(1, progress.total)} />
          </div>
        )}
      </section>
      {isDesktop && <DestinationsCard destinations={destinations} onChanged={reload} />}
      <RestoreCard />
    </div>
  );
}
