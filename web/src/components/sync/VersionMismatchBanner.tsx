/**
 * The schema version banner: this device is older than the hub's declaration (its writes are
 * blocked until it is updated; dismissible for the session), or another device is older.
 */

import { useTranslation } from 'react-i18next';
import { schemaMismatch, schemaRole } from '../../db';
import { useObservableValue } from '../../hooks/useObservableValue';
import { logInfo } from '../../lib/log';
import { WarningIcon } from '../common/icons';
import { useSessionDismissal } from './sessionDismissal';

export const VERSION_MISMATCH_DISMISSED_KEY = 'morvid:versionMismatchDismissed';

export function VersionMismatchBanner() {
  const { t } = useTranslation();
  const mismatch = useObservableValue(schemaMismatch);
  const role = useObservableValue(schemaRole);
  const [dismissed, dismiss] = useSessionDismissal(VERSION_MISMATCH_DISMISSED_KEY, mismatch);
  if (!mismatch || dismissed || role === 'equal') return null;
  return (
    <div role="status" aria-live="polite" className="flex items-center gap-3 bg-amber-700 px-4 py-2 text-sm text-white" data-testid="version-mismatch-banner" data-role={role}>
      <WarningIcon className="size-4 shrink-0" />
      <p className="flex-1">{t(role === 'older' ? 'sync.versionMismatch.older' : 'sync.versionMismatch.newer')}</p>
      {role === 'older' ? (
        <button
          type="button"
          aria-label={t('sync.versionMismatch.dismiss')}
          className="rounded px-2 py-0.5 text-white/90 hover:bg-white/10"
          onClick={() => {
            dismiss();
            logInfo({ context: 'VersionMismatchBanner', action: 'dismissed', role });
          }}
          data-testid="version-mismatch-dismiss"
        >
          ×
        </button>
      ) : null}
    </div>
  );
}
