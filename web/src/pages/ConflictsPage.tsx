/** The conflict review page (route "conflicts", reached by address only): a header above the queue. */

import { useTranslation } from 'react-i18next';
import { WarningIcon } from '../components/common/icons';
import { PageHeader } from '../components/common/PageHeader';
import { ConflictReviewQueue } from '../components/sync/ConflictReviewQueue';

export function ConflictsPage() {
  const { t } = useTranslation();
  return (
    <div className="flex h-full flex-col" data-testid="page-conflicts">
      <div>
        <PageHeader title={t('conflictQueue.title')} actions={<WarningIcon className="h-6 w-6 text-amber-500" aria-hidden="true" />} />
        <p className="-mt-4 mb-6 text-sm text-muted-foreground">{t('conflictQueue.description')}</p>
      </div>
      <ConflictReviewQueue />
    </div>
  );
}
