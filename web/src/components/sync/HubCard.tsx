/**
 * The desktop tab's sync hub card: whether this device's hub runs, and for administrators the
 * switch that starts it (on the typed port) and stops it. A start first asks whether another device
 * of the clinic already hosts, then starts the hub and replicates through it over loopback. A
 * manual start neither marks this device primary nor promotes it; the election does that.
 */

import { useState } from 'react';
import { useTranslation } from 'react-i18next';
import { toast } from 'sonner';
import { useCurrentRole } from '../../lib/currentRole';
import { getClinicId } from '../../lib/identity/clinicId';
import { errorMessage, logWarn } from '../../lib/log';
import { logLeg, startLanSync } from '../../lib/sync';
import { CollisionCheckUnavailableError, LeftClinicError, NoClinicKeyError, useSyncHub } from '../../lib/sync/hub';
import { useDatabase } from '../../lib/dbContext';
import { Button } from '../common/Button';
import { WarningIcon } from '../common/icons';
import { MixedText } from '../common/MixedText';
import { useCountParams } from './countText';
import { formatUptime, PORT_FIELD_DEFAULT, portFieldText, portFromField } from './hubCardText';
import { SpinnerIcon } from './syncIcons';

function refusalToast(err: unknown): { action: string; key: string } | null {
  if (err instanceof NoClinicKeyError) return { action: 'hub-toggle-refused-no-clinic-key', key: 'sync.promote.noClinicKey' };
  if (err instanceof LeftClinicError) return { action: 'hub-toggle-refused-left-clinic', key: 'sync.promote.leftClinic' };
  if (err instanceof CollisionCheckUnavailableError) return { action: 'hub-toggle-collision-unknown', key: 'syncHub.collisionUnknownError' };
  return null;
}

export function HubCard() {
  const { t } = useTranslation();
  const counted = useCountParams();
  const hub = useSyncHub();
  const { db, clinicId } = useDatabase();
  const { isAdmin } = useCurrentRole();
  const [portText, setPortText] = useState(PORT_FIELD_DEFAULT);
  const [busy, setBusy] = useState(false);

  const toggle = async () => {
    if (busy) return;
    setBusy(true);
    const clinic = clinicId ?? getClinicId();
    try {
      if (hub.isRunning) {
        try {
          await hub.stopHub(clinic);
        } catch {
          toast.error(t('syncHub.startError'));
        }
        return;
      }
      try {
        if (await hub.checkCollision(clinic)) {
          toast.error(t('syncHub.collisionError'));
          return;
        }
        const port = portFromField(portText);
        await hub.startHub(port, clinic);
        if (db) {
          const hubBaseUrl = `http://127.0.0.1:${port}`;
          await startLanSync(db, hubBaseUrl, clinic);
          logLeg('host-start', { role: 'host', hubBaseUrl, clinicId: clinic });
        }
      } catch (err) {
        const refusal = refusalToast(err);
        logWarn({ context: 'DesktopSettings', action: refusal?.action ?? 'hub-start-failed', error: errorMessage(err) });
        toast.error(t(refusal?.key ?? 'syncHub.startError'));
      }
    } finally {
      setBusy(false);
    }
  };

  return (
    <section className="flex flex-col gap-3 rounded-lg border border-border p-4" data-testid="hub-card" data-running={hub.isRunning ? 'true' : 'false'}>
      <div className="flex flex-wrap items-start justify-between gap-3">
        <div className="min-w-0">
          <h2 className="text-lg font-semibold">{t('syncHub.title')}</h2>
          <p className="text-sm text-muted-foreground">{t('syncHub.description')}</p>
        </div>
        <div className="flex items-center gap-2 text-sm" data-testid="hub-state">
          <span className={`size-2.5 rounded-full ${hub.isRunning ? 'bg-green-500' : 'bg-muted-foreground/50'}`} />
          {t(hub.isRunning ? 'syncHub.running' : 'syncHub.stopped')}
        </div>
      </div>
      {isAdmin ? (
        <div className="flex flex-wrap items-end gap-3">
          {!hub.isRunning ? (
            <label className="flex flex-col gap-1 text-sm">
              <span>{t('syncHub.port')}</span>
              <input
                dir="ltr"
                inputMode="numeric"
                value={portText}
                placeholder={t('syncHub.portPlaceholder')}
                onChange={(e) => setPortText(portFieldText(e.target.value))}
                className="h-9 w-28 rounded-md border border-border bg-background px-2 font-mono"
                data-testid="hub-port"
              />
            </label>
          ) : null}
          <Button variant={hub.isRunning ? 'outline' : 'primary'} disabled={busy} onClick={() => void toggle()} data-testid="hub-toggle">
            {busy ? <SpinnerIcon className="size-4" /> : null}
            {t(hub.isRunning ? 'syncHub.disable' : 'syncHub.enable')}
          </Button>
        </div>
      ) : null}
      {hub.isRunning ? (
        <dl className="grid grid-cols-1 gap-1 text-sm sm:grid-cols-3" data-testid="hub-details">
          <div>
            <dt className="inline text-muted-foreground">{t('syncHub.port')}: </dt>
            <dd className="inline">
              <MixedText text={String(hub.port)} direction="ltr" className="font-mono" data-testid="hub-running-port" />
            </dd>
          </div>
          <div data-testid="hub-clients">{hub.clientCount > 0 ? t('syncHub.clientCount', counted(hub.clientCount)) : t('syncHub.noClients')}</div>
          <div data-testid="hub-uptime">{t('syncHub.uptime', { time: `\u2066${formatUptime(hub.uptime)}\u2069` })}</div>
        </dl>
      ) : null}
      {hub.isRunning && hub.ip === '' ? (
        // The hub listens on loopback only until the network comes back: say so instead of an address.
        <p className="flex items-start gap-2 text-sm text-amber-700" role="status" data-testid="hub-no-lan-address">
          <WarningIcon className="mt-0.5 size-4 shrink-0" />
          {t('syncHub.noLanAddress')}
        </p>
      ) : null}
      {hub.error ? (
        <p className="text-sm text-destructive" role="alert" data-testid="hub-error">
          {hub.error}
        </p>
      ) : null}
      {hub.mdnsWarning ? (
        <div className="flex items-start gap-2 rounded-md border border-yellow-300 bg-yellow-50 p-3 text-sm text-yellow-900" data-testid="hub-mdns-warning">
          <WarningIcon className="mt-0.5 size-4 shrink-0" />
          <div>
            <p className="font-medium">{t('syncHub.mdnsWarningTitle')}</p>
            <p>{t('syncHub.mdnsWarningDescription')}</p>
          </div>
        </div>
      ) : null}
    </section>
  );
}
