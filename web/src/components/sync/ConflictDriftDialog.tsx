/**
 * Confirmation of a conflict choice whose field changed after the conflict was queued: it shows the
 * value the field holds now and writes the choice over it only when the user applies it anyway.
 */

import { Dialog } from 'radix-ui';
import { useTranslation } from 'react-i18next';
import { Button } from '../common/Button';
import { MixedText } from '../common/MixedText';
import { conflictValueText } from './conflictValue';

export interface ConflictDriftDialogProps {
  currentValue: unknown;
  busy: boolean;
  onApply: () => void;
  onCancel: () => void;
}

export function ConflictDriftDialog({ currentValue, busy, onApply, onCancel }: ConflictDriftDialogProps) {
  const { t } = useTranslation();
  return (
    <Dialog.Root open onOpenChange={(open) => !open && onCancel()}>
      <Dialog.Portal>
        <Dialog.Overlay className="fixed inset-0 z-50 bg-black/40" />
        <Dialog.Content
          className="fixed top-1/2 left-1/2 z-50 w-full max-w-md -translate-x-1/2 -translate-y-1/2 rounded-xl bg-background p-6 shadow-lg"
          data-testid="conflict-drift-dialog"
        >
          <Dialog.Title className="text-lg font-semibold">{t('conflict.driftTitle')}</Dialog.Title>
          <Dialog.Description className="mt-2 text-sm text-muted-foreground">{t('conflict.driftDescription')}</Dialog.Description>
          <div className="mt-4 rounded-md border border-border p-3">
            <div className="text-xs text-muted-foreground">{t('conflict.driftCurrentValue')}</div>
            <MixedText className="mt-1 block text-sm break-words" text={conflictValueText(currentValue)} data-testid="conflict-drift-current" />
          </div>
          <div className="mt-6 flex justify-end gap-2">
            <Button variant="outline" onClick={onCancel} disabled={busy} data-testid="conflict-drift-cancel">
              {t('conflict.driftCancel')}
            </Button>
            <Button variant="destructive" onClick={onApply} disabled={busy} data-testid="conflict-drift-apply">
              {t('conflict.driftApplyAnyway')}
            </Button>
          </div>
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}
