/** The inner boundary's fallback in place of the layout and the page: the data is safe, try again. */

import { useTranslation } from 'react-i18next';
import { Button } from '../common/Button';
import { WarningIcon } from '../common/icons';

export function BoundaryPanel({ onRetry }: { onRetry: () => void }) {
  const { t } = useTranslation();
  return (
    <div className="flex min-h-[60vh] items-center justify-center p-8" role="alert" data-testid="error-boundary-panel">
      <div className="flex max-w-md flex-col items-center gap-4 rounded-xl border border-border bg-card p-8 text-center shadow-sm">
        <WarningIcon className="size-12 text-destructive" />
        <h2 className="text-xl font-semibold">{t('errors.boundary.title')}</h2>
        <p className="text-muted-foreground">{t('errors.boundary.description')}</p>
        <Button onClick={onRetry}>{t('errors.boundary.tryAgain')}</Button>
      </div>
    </div>
  );
}
