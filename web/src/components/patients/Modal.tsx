/** The dialog frame of the patient and visit screens, and the yes/no confirmation they ask with. */

import { useState, type ReactNode } from 'react';
import { useTranslation } from 'react-i18next';
import { AlertDialog, Dialog } from 'radix-ui';
import { Button } from '../common/Button';

export interface ModalProps {
  open: boolean;
  onOpenChange: (open: boolean) => void;
  title: string;
  children: ReactNode;
  testId?: string;
  wide?: boolean;
  /** The form inside has changes: Escape, a click outside or the close button ask before closing. */
  guard?: boolean;
}

export function Modal({ open, onOpenChange, title, children, testId, wide, guard = false }: ModalProps) {
  const { t } = useTranslation();
  const [asking, setAsking] = useState(false);
  const change = (next: boolean) => {
    if (!next && guard) setAsking(true);
    else onOpenChange(next);
  };
  return (
    <Dialog.Root open={open} onOpenChange={change}>
      <Dialog.Portal>
        <Dialog.Overlay className="fixed inset-0 z-50 bg-black/40" />
        <Dialog.Content
          data-testid={testId}
          aria-describedby={undefined}
          // A dialog opened from inside another dialog's form is portalled out of it in the page, but
          // React still passes its events up the component tree: its submit must end here, never
          // submit the form it was opened from.
          onSubmit={(e) => e.stopPropagation()}
          className={`fixed top-1/2 left-1/2 z-50 max-h-[90vh] w-[calc(100%-2rem)] -translate-x-1/2 -translate-y-1/2 overflow-y-auto rounded-xl bg-background p-6 shadow-lg ${wide ? 'max-w-2xl' : 'max-w-lg'}`}
        >
          <Dialog.Title className="mb-4 text-lg font-semibold">{title}</Dialog.Title>
          {children}
          <Confirm
            open={asking && open}
            title={t('unsaved.title')}
            body={t('unsaved.body')}
            cancelLabel={t('unsaved.keep')}
            confirmLabel={t('unsaved.discard')}
            testId="unsaved-confirm"
            onCancel={() => setAsking(false)}
            onConfirm={() => {
              setAsking(false);
              onOpenChange(false);
            }}
          />
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}

export interface ConfirmProps {
  open: boolean;
  title: string;
  body: string;
  cancelLabel: string;
  confirmLabel: string;
  onCancel: () => void;
  onConfirm: () => void;
  destructive?: boolean;
  testId?: string;
  /** Shown under the text (a list the question is about). */
  children?: ReactNode;
}

export function Confirm({ open, title, body, cancelLabel, confirmLabel, onCancel, onConfirm, destructive = true, testId, children }: ConfirmProps) {
  return (
    <AlertDialog.Root open={open} onOpenChange={(next) => !next && onCancel()}>
      <AlertDialog.Portal>
        <AlertDialog.Overlay className="fixed inset-0 z-50 bg-black/40" />
        <AlertDialog.Content
          data-testid={testId}
          onSubmit={(e) => e.stopPropagation()}
          className="fixed top-1/2 left-1/2 z-50 w-[calc(100%-2rem)] max-w-md -translate-x-1/2 -translate-y-1/2 rounded-xl bg-background p-6 shadow-lg"
        >
          <AlertDialog.Title className="text-lg font-semibold">{title}</AlertDialog.Title>
          <AlertDialog.Description className="mt-2 text-sm text-muted-foreground">{body}</AlertDialog.Description>
          {children ? <div className="mt-3">{children}</div> : null}
          <div className="mt-6 flex justify-end gap-2">
            <AlertDialog.Cancel asChild>
              <Button variant="outline" data-testid="confirm-cancel">
                {cancelLabel}
              </Button>
            </AlertDialog.Cancel>
            <AlertDialog.Action asChild>
              <Button variant={destructive ? 'destructive' : 'primary'} onClick={onConfirm} data-testid="confirm-accept">
                {confirmLabel}
              </Button>
            </AlertDialog.Action>
          </div>
        </AlertDialog.Content>
      </AlertDialog.Portal>
    </AlertDialog.Root>
  );
}
