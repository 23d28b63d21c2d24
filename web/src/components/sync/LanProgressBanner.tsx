/** The first pull's progress, "Syncing 120 / 2,000…", while a replication start is still bringing the hub's documents. */

import { useTranslation } from 'react-i18next';
import { useObservableValue } from '../../hooks/useObservableValue';
import { formatNumber } from '../../lib/locale/number';
import { useNumberingSystem } from '../../lib/preferences/numberingSystem';
import { syncStatus } from '../../lib/sync';

export function LanProgressBanner() {
  const { t } = useTranslation();
  const system = useNumberingSystem();
  const { synced, total } = useObservableValue(syncStatus).batchProgress;
  if (!(total > 0 && synced < total)) return null;
  return (
    <div role="status" aria-live="polite" className="bg-muted px-4 py-1.5 text-sm text-muted-foreground" data-testid="lan-progress-banner">
      {t('sync.lanProgress', { synced: formatNumber(synced, system), total: formatNumber(total, system) })}
    </div>
  );
}
