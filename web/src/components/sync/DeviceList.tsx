/**
 * The clinic's devices, newest seen first: each with its name, a primary mark and whether it was
 * seen in the last 90 s ("Online now") or when it was last seen. Opening the list refreshes this
 * device's own presence.
 */

import { useEffect } from 'react';
import { useTranslation } from 'react-i18next';
import { formatDateForLocale, formatRelativeTimeFromNow, webViewLanguage } from '../../lib/locale/date';
import { numberLocale } from '../../lib/locale/number';
import { getNumberingSystem } from '../../lib/preferences/numberingSystem';
import { getDeviceId } from '../../lib/identity/deviceId';
import { touchDeviceLastSeen } from '../../lib/sync';
import { useDatabase } from '../../lib/dbContext';
import { MixedText } from '../common/MixedText';
import { MonitorIcon } from '../common/icons';
import { useDeviceRoster } from './useDeviceRoster';

export const ONLINE_WINDOW_MS = 90_000;
const DAY_MS = 86_400_000;

/** "Just now", minutes, hours, else the date; in the language given (the list passes the UI's) and the preferred digits. */
export function lastSeenText(lastSeen: number, now: number, language: string = webViewLanguage()): string {
  if (now - lastSeen >= DAY_MS) return formatDateForLocale(lastSeen, numberLocale(language, getNumberingSystem()), 'long');
  return formatRelativeTimeFromNow(lastSeen, now, language);
}

export function isOnline(lastSeen: number, now: number): boolean {
  return now - lastSeen < ONLINE_WINDOW_MS;
}

export function DeviceList({ onAddDevice }: { onAddDevice?: () => void }) {
  const { t, i18n } = useTranslation();
  const { db, clinicId } = useDatabase();
  const { devices, loading } = useDeviceRoster(clinicId);
  const deviceId = getDeviceId();

  useEffect(() => {
    if (!db) return;
    touchDeviceLastSeen(db, deviceId).catch(() => undefined);
  }, [db, deviceId]);

  const addButton = onAddDevice ? (
    <button
      type="button"
      onClick={onAddDevice}
      className="w-full rounded-lg border border-dashed border-border px-4 py-2 text-sm text-primary hover:bg-muted"
      data-testid="device-list-add"
    >
      {t('pairing.addDevice')}
    </button>
  ) : null;

  if (loading) return null;
  if (devices.length === 0) {
    return (
      <div className="flex flex-col gap-2" data-testid="device-list">
        <div className="rounded-lg border border-dashed border-border p-4 text-center text-sm text-muted-foreground" data-testid="device-list-empty">
          {t('pairing.devices.empty')}
        </div>
        {addButton}
      </div>
    );
  }
  const now = Date.now();
  return (
    <ul className="flex flex-col gap-2" data-testid="device-list">
      {devices.map((device) => {
        const online = isOnline(device.lastSeen, now);
        return (
          <li
            key={device.deviceId}
            className="flex items-center gap-3 rounded-lg border border-border p-3"
            data-testid="device-row"
            data-device-id={device.deviceId}
            data-online={online ? 'true' : 'false'}
          >
            <MonitorIcon className="size-5 shrink-0 text-muted-foreground" />
            <div className="flex min-w-0 flex-1 flex-wrap items-center gap-2">
              <MixedText text={device.name} className="truncate font-medium" data-testid="device-name" />
              {device.isPrimary ? (
                <span className="rounded-full bg-primary/10 px-2 py-0.5 text-xs text-primary" data-testid="device-primary">
                  {t('pairing.devices.primaryPill')}
                </span>
              ) : null}
              {online ? (
                <span className="rounded-full bg-green-100 px-2 py-0.5 text-xs text-green-800" data-testid="device-online">
                  {t('pairing.devices.onlinePill')}
                </span>
              ) : (
                <span className="text-xs text-muted-foreground" data-testid="device-last-seen">
                  {t('syncHub.lastSeen', { time: lastSeenText(device.lastSeen, now, i18n.language) })}
                </span>
              )}
            </div>
          </li>
        );
      })}
      {addButton ? <li>{addButton}</li> : null}
    </ul>
  );
}
