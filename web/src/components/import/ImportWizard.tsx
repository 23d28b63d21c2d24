/**
 * The import wizard dialog: upload, tables (Access), mapping, visit columns, validation, duplicate
 * review, change review (re-import), confirmation and the saving of a profile. Its import worker
 * (which reads the file, validates and finds the duplicates) lives while the dialog is open;
 * closing it discards everything not yet committed.
 */

import { useCallback } from 'react';
import { useTranslation } from 'react-i18next';
import { Dialog } from 'radix-ui';
import { useDatabase } from '../../lib/dbContext';
import { useImportWorker } from '../../lib/import/useImportWorker';
import { useImportProfiles } from '../../lib/import/profiles/importProfiles';
import { useCurrentStaff } from '../../lib/staff/useCurrentStaff';
import { ImportProgressPanel } from './ImportProgressPanel';
import { DuplicateReviewStep } from './DuplicateReviewStep';
import { ConfirmStep, DiffReviewStep, SaveProfileStep } from './FinalSteps';
import { MappingStep } from './MappingStep';
import { UploadStep } from './SourceSteps';
import { TableSelectionStep } from './TableSelectionStep';
import { VisitMappingStep } from './VisitMappingStep';
import { useImportWizard } from './useImportWizard';
import { ValidationStep } from './ValidationStep';

export interface ImportWizardProps {
  open: boolean;
  onOpenChange: (open: boolean) => void;
  profileId?: string;
}

/** The administrator who commits: the signed-in staff member, or the set-up administrator. */
export const BOOTSTRAP_ADMIN = 'bootstrap-admin';

function WizardBody({ onClose, profileId }: { onClose: () => void; profileId?: string }) {
  const { db, clinicId, dedupHmacKey } = useDatabase();
  const { client, state } = useImportWorker();
  const { profiles } = useImportProfiles(clinicId);
  const staff = useCurrentStaff();
  const userId = staff.user?.id ?? (staff.isBootstrap ? BOOTSTRAP_ADMIN : null);
  const wizard = useImportWizard({ db, client, profiles, profileId, hmacKey: dedupHmacKey, userId, onClose });
  const running = state.isRunning;
  return (
    <div data-step={wizard.step} data-testid="import-wizard-body">
      {running ? (
        <ImportProgressPanel state={state} onCancel={() => client.cancel()} />
      ) : wizard.step === 'upload' ? (
        <UploadStep wizard={wizard} />
      ) : wizard.step === 'tableSelection' ? (
        <TableSelectionStep wizard={wizard} />
      ) : wizard.step === 'mapping' ? (
        <MappingStep wizard={wizard} />
      ) : wizard.step === 'visitMapping' ? (
        <VisitMappingStep wizard={wizard} />
      ) : wizard.step === 'validation' ? (
        <ValidationStep wizard={wizard} />
      ) : wizard.step === 'review-duplicates' ? (
        <DuplicateReviewStep wizard={wizard} />
      ) : wizard.step === 'diff-review' ? (
        <DiffReviewStep wizard={wizard} />
      ) : wizard.step === 'confirm' ? (
        <ConfirmStep wizard={wizard} />
      ) : (
        <SaveProfileStep wizard={wizard} onSkip={onClose} />
      )}
    </div>
  );
}

export function ImportWizard({ open, onOpenChange, profileId }: ImportWizardProps) {
  const { t } = useTranslation();
  const close = useCallback(() => onOpenChange(false), [onOpenChange]);
  return (
    <Dialog.Root open={open} onOpenChange={onOpenChange}>
      <Dialog.Portal>
        <Dialog.Overlay className="fixed inset-0 z-50 bg-black/40" />
        <Dialog.Content
          data-testid="import-wizard"
          aria-describedby={undefined}
          onInteractOutside={(e) => e.preventDefault()}
          className="fixed top-1/2 left-1/2 z-50 max-h-[90vh] w-[calc(100%-2rem)] max-w-4xl -translate-x-1/2 -translate-y-1/2 overflow-y-auto rounded-xl bg-background p-6 shadow-lg"
        >
          <div className="mb-4 flex items-center justify-between gap-2">
            <Dialog.Title className="text-lg font-semibold">{t('import.title')}</Dialog.Title>
            <Dialog.Close className="rounded-md px-2 py-1 text-sm hover:bg-muted" data-testid="import-close">
              {t('common.close')}
            </Dialog.Close>
          </div>
          {/* Mounted only while open: closing unmounts the steps, the buffers and both workers. */}
          {open ? <WizardBody onClose={close} profileId={profileId} /> : null}
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}
