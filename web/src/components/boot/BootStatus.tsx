/** The waiting screen of the start-up and its error box with the retry button. */

import { useTranslation } from 'react-i18next';
import { Button } from '../common/Button';
import { BootCard } from './BootCard';

export function BootInitializing() {
  const { t } = useTranslation();
  return (
    <BootCard testId="boot-initializing">
      <div className="flex items-center gap-3" role="status">
        <span className="size-5 animate-spin rounded-full border-2 border-current border-t-transparent" aria-hidden="true" />
        <div>
          <p className="font-medium">{t('db.initializing')}</p>
          <p className="text-sm text-muted-foreground">{t('db.pleaseWait')}</p>
        </div>
      </div>
    </BootCard>
  );
}

export function BootError({ message, onRetry }: { message: string; onRetry: () => void }) {
  const { t } = useTranslation();
  return (
    <BootCard testId="boot-error">
      <div role="alert">
        <h1 className="text-xl font-semibold text-destructive">{t('db.error')}</h1>
        <p className="mt-2 text-sm" data-testid="boot-error-text">
          {t(message)}
        </p>
        <Button className="mt-4" onClick={onRetry}>
          {t('db.retry')}
        </Button>
      </div>
    </BootCard>
  );
}
