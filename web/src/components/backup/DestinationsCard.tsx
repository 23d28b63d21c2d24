/**
 * The destinations card of the backup section (desktop only): every folder that receives the
 * backups, its kind, and either why its last backup failed or when it last succeeded; adding one
 * through the folder picker (the folder is probed before it is added) and removing one; and how
 * long each keeps its backups (30 days unless changed; 0 keeps them all).
 */

import type { TFunction } from 'i18next';
import { useTranslation } from 'react-i18next';
import { toast } from 'sonner';
import { useNumberLocale } from '../../i18n/hooks';
import {
  addBackupDestination,
  DEFAULT_DESTINATION_LABEL,
  destinationStatus,
  pickBackupDestination,
  removeBackupDestination,
  updateBackupDestination,
  type BackupDestination,
} from '../../lib/backup/destinations';
import { errorMessage, logInfo } from '../../lib/log';
import { Button } from '../common/Button';
import { backupDateTimeShort } from './backupDates';

/** A destination's name as shown: the default folder's stored name in the UI's language. */
export function destinationName(t: TFunction, label: string): string {
  return label === DEFAULT_DESTINATION_LABEL ? t('backup.defaultDestinationName') : label;
}

/** The text after the last "/" of the path; the whole path when it has none (or nothing after it). */
export function destinationLabelFromPath(folder: string): string {
  const at = folder.lastIndexOf('/');
  return at < 0 || at === folder.length - 1 ? folder : folder.slice(at + 1);
}

export interface DestinationsCardProps {
  destinations: BackupDestination[];
  onChanged: () => void;
}

export function DestinationsCard({ destinations, onChanged }: DestinationsCardProps) {
  const { t } = useTranslation();
  const locale = useNumberLocale();

  const add = async () => {
    let picked: string | null;
    try {
      picked = await pickBackupDestination();
    } catch (err) {
      logInfo({ context: 'backup-destinations', action: 'pick-failed', error: errorMessage(err) });
      return;
    }
    if (!picked) return;
    try {
      await addBackupDestination(picked, destinationLabelFromPath(picked));
    } catch (err) {
      const key = err instanceof Error && err.message ? err.message : 'backup.error.destinationNotWritable';
      toast.error(t(key));
      return;
    }
    onChanged();
    toast.success(t('backup.destinationAdded'));
  };

  const setRetention = (id: string, text: string) => {
    const days = Number.parseInt(text, 10);
    if (!Number.isFinite(days) || days < 0 || days > 3650) return;
    updateBackupDestination(id, { retentionDays: days });
    onChanged();
  };

  const remove = (id: string) => {
    removeBackupDestination(id);
    onChanged();
    toast.success(t('backup.destinationRemoved'));
  };

  return (
    <section className="rounded-xl border border-border p-4" data-testid="backup-destinations">
      <div className="flex flex-wrap items-center justify-between gap-2">
        <h3 className="font-semibold">{t('backup.destinations')}</h3>
        <Button variant="outline" size="sm" onClick={() => void add()} data-testid="backup-add-destination">
          {t('backup.addDestination')}
        </Button>
      </div>
      {destinations.length === 0 ? (
        <p className="mt-3 text-sm text-muted-foreground">{t('backup.noDestinations')}</p>
      ) : (
        <ul className="mt-3 space-y-2">
          {destinations.map((d) => {
            const status = destinationStatus(d);
            return (
              <li key={d.id} className="flex items-start justify-between gap-3 rounded-md border border-border p-3 text-sm" data-testid="backup-destination" data-status={status}>
                <div className="min-w-0 flex-1">
                  <p className="font-medium">
                    {destinationName(t, d.label)} <span className="ms-1 rounded bg-muted px-1.5 py-0.5 text-xs text-muted-foreground">{t(`backup.destinationType.${d.type}`)}</span>
                  </p>
                  <p className="truncate font-mono text-xs text-muted-foreground" dir="ltr" translate="no" title={d.path}>
                    {d.path}
                  </p>
                  {status === 'failed' ? (
                    <p className="break-words text-destructive" data-testid="backup-destination-error">
                      {t('backup.destinationFailed')}: <bdi>{d.lastBackupError}</bdi>
                    </p>
                  ) : d.lastBackupAt ? (
                    <p className="text-muted-foreground">
                      {t('backup.lastBackup')}: {backupDateTimeShort(d.lastBackupAt, locale)}
                    </p>
                  ) : null}
                  <label className="mt-2 flex flex-wrap items-center gap-2 text-muted-foreground">
                    <span>{t('backupRetention.label')}</span>
                    <input
                      type="number"
                      min={0}
                      max={3650}
                      className="h-8 w-20 rounded-md border border-border bg-background px-2"
                      value={d.retentionDays}
                      onChange={(e) => setRetention(d.id, e.target.value)}
                      aria-describedby={`retention-hint-${d.id}`}
                      data-testid="backup-destination-retention"
                    />
                    <span>{t('backupRetention.days')}</span>
                  </label>
                  <p id={`retention-hint-${d.id}`} className="text-xs text-muted-foreground">
                    {t('backupRetention.hint')}
                  </p>
                </div>
                <Button variant="ghost" size="sm" onClick={() => remove(d.id)} aria-label={t('backup.removeDestination')} data-testid="backup-remove-destination">
                  ✕
                </Button>
              </li>
            );
          })}
        </ul>
      )}
    </section>
  );
}
