/**
 * The tray menu's two events, inside the desktop shell: "Backup Now" opens the backup tab, "Pair
 * Device" the devices tab and, when this device's hub has a PIN, says that the PIN is ready.
 * Mounted beside the lock gate, so it works while the lock screen covers the page.
 */

import { useEffect } from 'react';
import { useNavigate } from 'react-router';
import { useTranslation } from 'react-i18next';
import { toast } from 'sonner';
import { invoke, isDesktopShell, listenWhileMounted } from '../../lib/desktop';
import { logInfo, logWarn } from '../../lib/log';

export const TRAY_BACKUP_NOW = 'tray-backup-now';
export const TRAY_PAIR_DEVICE = 'tray-pair-device';

export function TrayEventBridge(): null {
  const navigate = useNavigate();
  const { t } = useTranslation();

  useEffect(() => {
    if (!isDesktopShell()) return;
    const onError = (err: unknown) => logWarn({ context: 'tray event listener setup failed', err: String(err) });
    const stopBackup = listenWhileMounted(
      TRAY_BACKUP_NOW,
      () => {
        logInfo({ context: 'tray-backup-now event received' });
        void navigate('/settings?tab=backup');
      },
      onError,
    );
    const stopPair = listenWhileMounted(
      TRAY_PAIR_DEVICE,
      () => {
        logInfo({ context: 'tray-pair-device event received' });
        void navigate('/settings?tab=devices');
        invoke<string | null>('get_pairing_pin').then(
          (pin) => {
            if (pin) toast(t('pairing.host.pinReadyTitle'), { description: t('pairing.host.pinReadyHint') });
          },
          () => undefined,
        );
      },
      onError,
    );
    return () => {
      stopBackup();
      stopPair();
    };
  }, [navigate, t]);

  return null;
}
