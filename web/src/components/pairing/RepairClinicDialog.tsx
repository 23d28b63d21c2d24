/**
 * The devices tab's "Reconnect / re-pair to this clinic" (administrators only): the join flow in
 * repair mode inside a dialog, then the re-link of this device with the hub it paired with and a
 * toast of the outcome. The local database and its password stay as they are.
 *
 * Usage: <RepairClinicButton /> where the action belongs, or <RepairClinicDialog open onOpenChange />.
 */

import { Dialog } from 'radix-ui';
import { useState } from 'react';
import { useTranslation } from 'react-i18next';
import { toast } from 'sonner';
import { AdminOnly } from '../../lib/currentRole';
import { errorMessage, logInfo } from '../../lib/log';
import type { JoinResult } from '../../lib/pairing/joinForm';
import { completeRepair } from '../../lib/pairing/joinCompletion';
import { useDatabase } from '../../lib/dbContext';
import { Button } from '../common/Button';
import { JoinClinicFlow } from './JoinClinicFlow';

const WRITE_BLOCKED = 'sync.versionMismatch.writeBlocked';

export function RepairClinicDialog({ open, onOpenChange }: { open: boolean; onOpenChange: (open: boolean) => void }) {
  const { t } = useTranslation();
  const { db } = useDatabase();

  const finish = async (result: JoinResult) => {
    onOpenChange(false);
    try {
      const outcome = await completeRepair(result, db);
      if (outcome.ok) toast.success(t('settings.devices.repair.successToast'));
      else if (outcome.error === 'no-open-db') toast.error(t('errors.generic'));
      else toast.error(t('settings.devices.repair.mismatchError'));
    } catch (err) {
      logInfo({ context: 'DeviceSettingsPanel', action: 'complete-repair-failed', error: errorMessage(err) });
      toast.error(t(err instanceof Error && err.message === WRITE_BLOCKED ? `${WRITE_BLOCKED}.toast` : 'errors.generic'));
    }
  };

  return (
    <Dialog.Root open={open} onOpenChange={onOpenChange}>
      <Dialog.Portal>
        <Dialog.Overlay className="fixed inset-0 z-50 bg-black/50" />
        <Dialog.Content
          className="fixed top-1/2 left-1/2 z-50 max-h-[90vh] w-[calc(100%-2rem)] max-w-md -translate-x-1/2 -translate-y-1/2 overflow-y-auto rounded-xl bg-background p-6 shadow-lg"
          data-testid="repair-dialog"
        >
          <Dialog.Title className="text-lg font-semibold">{t('settings.devices.repair.dialogTitle')}</Dialog.Title>
          <Dialog.Description className="mt-1 mb-4 text-sm text-muted-foreground">
            {t('settings.devices.repair.dialogDescription')}
          </Dialog.Description>
          {open ? <JoinClinicFlow mode="repair" onJoinComplete={(r) => void finish(r)} /> : null}
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}

/** The action and its dialog, shown to administrators only. */
export function RepairClinicButton() {
  const { t } = useTranslation();
  const [open, setOpen] = useState(false);
  return (
    <AdminOnly>
      <Button variant="outline" onClick={() => setOpen(true)} data-testid="repair-open">
        {t('settings.devices.repair.button')}
      </Button>
      <RepairClinicDialog open={open} onOpenChange={setOpen} />
    </AdminOnly>
  );
}
