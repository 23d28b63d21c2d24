/**
 * The settings tab "desktop" (desktop shell only): sync hub, devices and conflicts; the backup
 * section for administrators; the tray note with what the sync hub does in the background; launch
 * at login; the running version.
 */

import { useEffect, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { BackupSection } from '../../components/backup/BackupSection';
import { Button } from '../../components/common/Button';
import { TextWithValue } from '../../components/common/TextWithValue';
import { DesktopSyncSection } from '../../components/sync/DesktopSyncSection';
import { AdminOnly } from '../../lib/currentRole';
import { app, autostart } from '../../lib/desktop';
import { logWarn } from '../../lib/log';
import { useHubHostingState, type HubHostingState } from './hubHosting';
import { ensureLaunchAtLoginOnce } from './launchAtLogin';
import { SettingsSection } from './SettingsSection';

function LaunchAtLoginRow() {
  const { t } = useTranslation();
  const [enabled, setEnabled] = useState<boolean | null>(null);
  const [busy, setBusy] = useState(false);

  useEffect(() => {
    let active = true;
    ensureLaunchAtLoginOnce().then(
      (state) => active && setEnabled(state),
      (err: unknown) => logWarn({ context: 'autostart check failed', err: String(err) }),
    );
    return () => {
      active = false;
    };
  }, []);

  const toggle = async () => {
    if (enabled === null) return;
    setBusy(true);
    try {
      if (enabled) await autostart.disable();
      else await autostart.enable();
      setEnabled(!enabled);
    } catch (err) {
      logWarn({ context: 'autostart toggle failed', err: String(err) });
    } finally {
      setBusy(false);
    }
  };

  return (
    <div className="flex items-center justify-between gap-4 rounded-lg border border-border p-4">
      <div className="flex flex-col gap-1">
        <span className="font-medium">{t('tray.autoStart')}</span>
        <span className="text-sm text-muted-foreground">{t('tray.autoStartDescription')}</span>
      </div>
      <Button
        size="sm"
        variant={enabled ? 'primary' : 'outline'}
        disabled={enabled === null || busy}
        onClick={() => void toggle()}
        data-testid="autostart-toggle"
      >
        {enabled ? t('tray.autoStartEnabled') : t('tray.autoStartDisabled')}
      </Button>
    </div>
  );
}

function useRunningVersion(): string | null {
  const [version, setVersion] = useState<string | null>(null);
  useEffect(() => {
    let active = true;
    app.getVersion().then(
      (v) => active && typeof v === 'string' && v !== '' && setVersion(v),
      () => undefined,
    );
    return () => {
      active = false;
    };
  }, []);
  return version;
}

const HUB_NOTE: Record<HubHostingState, string> = {
  running: 'tray.hubRunning',
  stopped: 'tray.hubStopped',
  'not-supported': 'tray.hubNotSupported',
};

function TrayNote() {
  const { t } = useTranslation();
  const hub = useHubHostingState();
  return (
    <div className="flex flex-col gap-2 rounded-lg border border-border p-4 text-sm text-muted-foreground" data-testid="tray-note">
      <p>{t('tray.sectionDescription')}</p>
      {hub ? (
        <p data-testid="tray-hub-state" data-state={hub}>
          {t(HUB_NOTE[hub])}
        </p>
      ) : null}
    </div>
  );
}

export function DesktopTab() {
  const { t } = useTranslation();
  const version = useRunningVersion();
  return (
    <div className="flex max-w-3xl flex-col gap-8" data-testid="desktop-tab">
      <DesktopSyncSection />
      <AdminOnly>
        <SettingsSection heading={t('backup.title')}>
          <BackupSection />
        </SettingsSection>
      </AdminOnly>
      <SettingsSection heading={t('tray.section')}>
        <TrayNote />
      </SettingsSection>
      <SettingsSection heading={t('tray.autoStart')}>
        <LaunchAtLoginRow />
      </SettingsSection>
      {version ? (
        <p className="border-t border-border pt-4 text-sm text-muted-foreground" data-testid="app-version">
          <TextWithValue text={t('settings.version')} name="version" value={version} />
        </p>
      ) : null}
    </div>
  );
}
