/** The notice that no device of the clinic can take over hosting while the hub is gone; local work goes on. */

import { useTranslation } from 'react-i18next';
import { useObservableValue } from '../../hooks/useObservableValue';
import { noBackupHost } from '../../lib/sync';
import { CloudOffIcon } from './syncIcons';

export function NoBackupHostBanner() {
  const { t } = useTranslation();
  if (!useObservableValue(noBackupHost)) return null;
  return (
    <div role="status" aria-live="polite" className="mx-4 mt-2 flex items-start gap-3 rounded-lg border border-border bg-muted p-3 text-sm" data-testid="no-backup-host-banner">
      <CloudOffIcon className="mt-0.5 size-5 shrink-0 text-muted-foreground" />
      <div>
        <p className="font-medium">{t('sync.noBackupHost.title')}</p>
        <p className="text-muted-foreground">{t('sync.noBackupHost.body')}</p>
      </div>
    </div>
  );
}
