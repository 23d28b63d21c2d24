/**
 * The settings tab "devices": this device's address for others to join (while its hub runs with a
 * usable address), the clinic's devices, repair / re-sync / leave, and the connection checks.
 */

import { Dialog } from 'radix-ui';
import { useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { toast } from 'sonner';
import { AdminOnly } from '../../lib/currentRole';
import { getClinicId } from '../../lib/identity/clinicId';
import { leaveClinic } from '../../lib/identity/leftClinic';
import { errorMessage, logInfo } from '../../lib/log';
import { useSyncHub } from '../../lib/sync/hub';
import { lanHostBaseUrl, lookupLanHost, readLegacyLanHostUrl } from '../../lib/sync/lanHostStore';
import { resyncDevice } from '../../lib/sync';
import { useDatabase } from '../../lib/dbContext';
import { Button } from '../common/Button';
import { RefreshIcon } from '../common/icons';
import { DiagnosticsView } from '../diagnostics/DiagnosticsView';
import { LanDiscoveryTest } from '../pairing/LanDiscoveryTest';
import { PairingArea, showsPairingArea } from '../pairing/QRPairingDisplay';
import { RepairClinicButton } from '../pairing/RepairClinicDialog';
import { DeviceList } from './DeviceList';

/** The hub that a re-sync mirrors from: the clinic's last-known hub, else the legacy address. */
export function resyncHubUrl(clinicId: string): string | null {
  const entry = lookupLanHost(clinicId);
  return entry ? lanHostBaseUrl(entry) : readLegacyLanHostUrl();
}

function log(action: string, fields: Record<string, unknown> = {}): void {
  logInfo({ context: 'DeviceSettingsPanel', action, ...fields });
}

function LeaveClinicAction({ clinicId }: { clinicId: string }) {
  const { t } = useTranslation();
  const [open, setOpen] = useState(false);
  const [leaving, setLeaving] = useState(false);
  const leave = async () => {
    setLeaving(true);
    try {
      await leaveClinic(clinicId);
      toast.success(t('settings.devices.leave.successToast'));
    } catch (err) {
      log('leave-failed', { error: errorMessage(err) });
      toast.error(t('settings.devices.leave.errorToast'));
    } finally {
      setLeaving(false);
      setOpen(false);
    }
  };
  return (
    <>
      <Button variant="outline" className="self-start text-destructive" onClick={() => setOpen(true)} data-testid="leave-open">
        {t('settings.devices.leave.button')}
      </Button>
      <Dialog.Root open={open} onOpenChange={(next) => !leaving && setOpen(next)}>
        <Dialog.Portal>
          <Dialog.Overlay className="fixed inset-0 z-50 bg-black/40" />
          <Dialog.Content
            className="fixed top-1/2 left-1/2 z-50 w-[calc(100%-2rem)] max-w-md -translate-x-1/2 -translate-y-1/2 rounded-xl bg-background p-6 shadow-lg"
            data-testid="leave-dialog"
          >
            <Dialog.Title className="text-lg font-semibold">{t('settings.devices.leave.dialogTitle')}</Dialog.Title>
            <Dialog.Description className="mt-2 text-sm text-muted-foreground">{t('settings.devices.leave.dialogDescription')}</Dialog.Description>
            <div className="mt-6 flex flex-wrap justify-end gap-2">
              <Button variant="outline" onClick={() => setOpen(false)} disabled={leaving}>
                {t('common.cancel')}
              </Button>
              <Button variant="destructive" onClick={() => void leave()} disabled={leaving} data-testid="leave-confirm">
                {t('settings.devices.leave.confirmAction')}
              </Button>
            </div>
          </Dialog.Content>
        </Dialog.Portal>
      </Dialog.Root>
    </>
  );
}

function ResyncAction({ clinicId }: { clinicId: string }) {
  const { t } = useTranslation();
  const { db } = useDatabase();
  const [running, setRunning] = useState(false);
  const hubBaseUrl = resyncHubUrl(clinicId);
  if (!hubBaseUrl) return null;
  const resync = async () => {
    if (!db) return;
    setRunning(true);
    try {
      await resyncDevice(db, hubBaseUrl, clinicId);
      toast.success(t('settings.devices.resync.successToast'));
    } catch (err) {
      log('resync-failed', { error: errorMessage(err) });
      toast.error(t('settings.devices.resync.errorToast'));
    } finally {
      setRunning(false);
    }
  };
  return (
    <Button variant="outline" className="self-start" disabled={running || !db} onClick={() => void resync()} data-testid="resync-device">
      <RefreshIcon className={`size-4 ${running ? 'animate-spin' : ''}`} />
      {t('settings.devices.resync.button')}
    </Button>
  );
}

export function DeviceSettingsPanel() {
  const { t } = useTranslation();
  const { clinicId } = useDatabase();
  const hub = useSyncHub();
  const pairingArea = useRef<HTMLDivElement>(null);
  const clinic = clinicId ?? getClinicId();
  const address = { inDesktopShell: hub.isDesktopShell, isRunning: hub.isRunning, ip: hub.ip, port: hub.port };
  const showsAddress = showsPairingArea(address);

  return (
    <div className="flex max-w-3xl flex-col gap-6" data-testid="device-settings-panel">
      <h2 className="text-lg font-semibold">{t('settings.tabs.devices')}</h2>
      {showsAddress ? (
        <div ref={pairingArea} className="scroll-mt-4">
          <PairingArea {...address} pin={hub.pin} clinicId={clinic} />
        </div>
      ) : null}
      <DeviceList onAddDevice={showsAddress ? () => pairingArea.current?.scrollIntoView({ behavior: 'smooth', block: 'start' }) : undefined} />
      <div className="flex flex-wrap gap-2">
        <RepairClinicButton />
        <ResyncAction clinicId={clinic} />
      </div>
      <LanDiscoveryTest clinicId={clinic} />
      <DiagnosticsView hub={{ ip: hub.ip, port: hub.port, mdnsWarning: hub.mdnsWarning }} />
      <AdminOnly>
        <LeaveClinicAction clinicId={clinic} />
      </AdminOnly>
    </div>
  );
}
