/** The placeholder of a page while its module loads: a spinner and "Loading...". */

import { useTranslation } from 'react-i18next';

export function PageLoading() {
  const { t } = useTranslation();
  return (
    <div className="flex items-center justify-center gap-3 p-12 text-muted-foreground" role="status">
      <span className="size-5 animate-spin rounded-full border-2 border-current border-t-transparent" aria-hidden="true" />
      <span>{t('common.loading')}</span>
    </div>
  );
}
