/**
 * Asked before a second file is created for a person already registered: the stored twin's card,
 * then "open it" (or, in the booking and walk-in flows, "use this patient"), "save anyway" and a way
 * back to the form.
 */

import { AlertDialog } from 'radix-ui';
import { useTranslation } from 'react-i18next';
import type { PatientDoc } from '../../db';
import { Button } from '../common/Button';
import { PatientIdentity } from './PatientIdentity';

export interface DuplicateWarningProps {
  twin: PatientDoc | null;
  /** "open" on the patient screens, "use" where the patient is being chosen for a booking or a walk-in. */
  openAs: 'open' | 'use';
  busy?: boolean;
  onOpen: (twin: PatientDoc) => void;
  onSaveAnyway: () => void;
  onBack: () => void;
}

export function DuplicateWarning({ twin, openAs, busy = false, onOpen, onSaveAnyway, onBack }: DuplicateWarningProps) {
  const { t } = useTranslation();
  return (
    <AlertDialog.Root open={twin !== null} onOpenChange={(open) => !open && onBack()}>
      <AlertDialog.Portal>
        <AlertDialog.Overlay className="fixed inset-0 z-50 bg-black/40" />
        <AlertDialog.Content
          data-testid="duplicate-warning"
          onSubmit={(e) => e.stopPropagation()}
          className="fixed top-1/2 left-1/2 z-50 w-[calc(100%-2rem)] max-w-md -translate-x-1/2 -translate-y-1/2 rounded-xl bg-background p-6 shadow-lg"
        >
          <AlertDialog.Title className="text-lg font-semibold">{t('duplicate.title')}</AlertDialog.Title>
          <AlertDialog.Description className="mt-2 text-sm text-muted-foreground">{t('duplicate.body')}</AlertDialog.Description>
          {twin ? (
            <div className="mt-3 rounded-md border border-border bg-muted/40 p-3" data-testid="duplicate-twin">
              <PatientIdentity patient={twin} variant="header" />
            </div>
          ) : null}
          <div className="mt-6 flex flex-wrap justify-end gap-2">
            <Button variant="ghost" data-testid="duplicate-back" onClick={onBack}>
              {t('duplicate.back')}
            </Button>
            <Button variant="outline" disabled={busy} data-testid="duplicate-save-anyway" onClick={onSaveAnyway}>
              {t('duplicate.saveAnyway')}
            </Button>
            <Button disabled={busy || !twin} data-testid="duplicate-open" onClick={() => twin && onOpen(twin)}>
              {t(openAs === 'open' ? 'duplicate.openIt' : 'duplicate.useIt')}
            </Button>
          </div>
        </AlertDialog.Content>
      </AlertDialog.Portal>
    </AlertDialog.Root>
  );
}
