/**
 * The confirmation before this device takes over hosting: a plain confirmation when no other host
 * is known, a take-over question naming the known host (reachable or not) otherwise. Cancel is
 * the first button, so it takes the dialog's first focus; Escape cancels.
 */

import { Dialog } from 'radix-ui';
import { useTranslation } from 'react-i18next';
import { Button } from '../common/Button';

export interface PromoteIncumbent {
  label: string;
  reachable: boolean;
}

export interface PromoteConfirmDialogProps {
  open: boolean;
  incumbent: PromoteIncumbent | null;
  busy?: boolean;
  onConfirm: () => void;
  onCancel: () => void;
}

export function promoteDialogTexts(incumbent: PromoteIncumbent | null) {
  if (!incumbent) {
    return { title: 'sync.promote.confirmTitle', body: 'sync.promote.confirmBody', confirm: 'sync.promote.confirmAction', cancel: 'sync.promote.cancelAction' };
  }
  return {
    title: 'sync.promote.takeOverTitle',
    body: incumbent.reachable ? 'sync.promote.takeOverBody' : 'sync.promote.takeOverUnreachableBody',
    confirm: 'sync.promote.takeOverAction',
    cancel: 'sync.promote.takeOverCancelAction',
  };
}

export function PromoteConfirmDialog({ open, incumbent, busy = false, onConfirm, onCancel }: PromoteConfirmDialogProps) {
  const { t } = useTranslation();
  const texts = promoteDialogTexts(incumbent);
  const name = incumbent ? `\u2068${incumbent.label}\u2069` : '';
  return (
    <Dialog.Root open={open} onOpenChange={(next) => !next && onCancel()}>
      <Dialog.Portal>
        <Dialog.Overlay className="fixed inset-0 z-50 bg-black/40" />
        <Dialog.Content
          className="fixed top-1/2 left-1/2 z-50 w-[calc(100%-2rem)] max-w-md -translate-x-1/2 -translate-y-1/2 rounded-xl bg-background p-6 shadow-lg"
          data-testid="promote-confirm-dialog"
          data-incumbent={incumbent ? (incumbent.reachable ? 'alive' : 'unreachable') : 'none'}
        >
          <Dialog.Title className="text-lg font-semibold">{t(texts.title)}</Dialog.Title>
          <Dialog.Description className="mt-2 text-sm text-muted-foreground">{t(texts.body, { name })}</Dialog.Description>
          <div className="mt-6 flex flex-wrap justify-end gap-2">
            <Button variant="outline" onClick={onCancel} data-testid="promote-cancel">
              {t(texts.cancel)}
            </Button>
            <Button onClick={onConfirm} disabled={busy} data-testid="promote-confirm">
              {t(texts.confirm)}
            </Button>
          </div>
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}
