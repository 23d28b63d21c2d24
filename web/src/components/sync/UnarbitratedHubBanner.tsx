/** The banner of a hub that does not settle which of two records is newer (an older version); dismissible for the session. */

import { useTranslation } from 'react-i18next';
import { useObservableValue } from '../../hooks/useObservableValue';
import { logInfo } from '../../lib/log';
import { hubUnarbitrated } from '../../lib/sync';
import { WarningIcon } from '../common/icons';
import { useSessionDismissal } from './sessionDismissal';

export const UNARBITRATED_HUB_DISMISSED_KEY = 'morvid:unarbitratedHubDismissed';

export function UnarbitratedHubBanner() {
  const { t } = useTranslation();
  const unarbitrated = useObservableValue(hubUnarbitrated);
  const [dismissed, dismiss] = useSessionDismissal(UNARBITRATED_HUB_DISMISSED_KEY, unarbitrated);
  if (!unarbitrated || dismissed) return null;
  return (
    <div role="status" aria-live="polite" className="flex items-center gap-3 bg-amber-700 px-4 py-2 text-sm text-white" data-testid="unarbitrated-hub-banner">
      <WarningIcon className="size-4 shrink-0" />
      <p className="flex-1">{t('sync.unarbitratedHub.message')}</p>
      <button
        type="button"
        aria-label={t('sync.unarbitratedHub.dismiss')}
        className="rounded px-2 py-0.5 text-white/90 hover:bg-white/10"
        onClick={() => {
          dismiss();
          logInfo({ context: 'UnarbitratedHubBanner', action: 'dismissed' });
        }}
        data-testid="unarbitrated-hub-dismiss"
      >
        ×
      </button>
    </div>
  );
}
