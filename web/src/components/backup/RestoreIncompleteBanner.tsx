/**
 * The status banner while an unfinished restore holds the restore marker (and no restore of this
 * window is running): this device is not sharing with the clinic. "Restore again" leads to the
 * backup settings; "Reconnect anyway" lifts the marker after a confirmation and is offered only to
 * an administrator, since it lets a half-restored database reach every device. The override
 * writes its own audit row.
 */

import { useEffect, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { useNavigate } from 'react-router';
import { combineLatest } from 'rxjs';
import { getClinicId } from '../../lib/identity/clinicId';
import { logRestoreIncompleteOverride, overrideRestoreMarker, restoreAttemptActive, restoreMarker, type RestoreMarker } from '../../lib/restore/marker';
import { useCurrentStaff, useCurrentStaffId } from '../../lib/staff/useCurrentStaff';
import { useDatabase } from '../../lib/dbContext';
import { Button } from '../common/Button';

function useIncompleteMarker(): RestoreMarker | null {
  const [marker, setMarker] = useState<RestoreMarker | null>(null);
  useEffect(() => {
    const sub = combineLatest([restoreMarker, restoreAttemptActive]).subscribe(([m, active]) => setMarker(active ? null : m));
    return () => sub.unsubscribe();
  }, []);
  return marker;
}

export function RestoreIncompleteBanner() {
  const { t } = useTranslation();
  const navigate = useNavigate();
  const marker = useIncompleteMarker();
  const { db, clinicId } = useDatabase();
  const { role } = useCurrentStaff();
  const staffId = useCurrentStaffId();
  const [asking, setAsking] = useState(false);

  useEffect(() => {
    if (!marker) setAsking(false);
  }, [marker]);

  if (!marker) return null;

  const reconnect = () => {
    overrideRestoreMarker('user-reconnect');
    if (db) void logRestoreIncompleteOverride(db, staffId ?? 'bootstrap', clinicId ?? getClinicId(), marker);
  };

  return (
    <div role="status" aria-live="polite" className="flex flex-wrap items-center gap-3 bg-amber-100 px-4 py-2 text-sm text-amber-900" data-testid="restore-incomplete-banner">
      <p className="flex-1">{t('backup.restoreIncomplete.message')}</p>
      {asking ? (
        <>
          <p>{t('backup.restoreIncomplete.reconnectConfirm')}</p>
          <Button size="sm" variant="destructive" onClick={reconnect} data-testid="restore-reconnect-confirm">
            {t('backup.restoreIncomplete.reconnectConfirmButton')}
          </Button>
          <Button size="sm" variant="outline" onClick={() => setAsking(false)}>
            {t('backup.restoreIncomplete.reconnectCancelButton')}
          </Button>
        </>
      ) : (
        <>
          <Button size="sm" onClick={() => navigate('/settings?tab=backup')} data-testid="restore-again">
            {t('backup.restoreIncomplete.restoreAgain')}
          </Button>
          {role === 'admin' && (
            <Button size="sm" variant="outline" onClick={() => setAsking(true)} data-testid="restore-reconnect">
              {t('backup.restoreIncomplete.reconnectAnyway')}
            </Button>
          )}
        </>
      )}
    </div>
  );
}
