/** The dialog that creates a patient: the patient form in edit mode, saved with the blind-index key of the database. */

import { useTranslation } from 'react-i18next';
import { toast } from 'sonner';
import { writeErrorToastKey, type PatientDoc } from '../../db';
import { errorMessage, logWarn } from '../../lib/log';
import { createPatient } from '../../lib/patients/patientOps';
import type { PatientFormValues } from '../../lib/patients/validation';
import { useDatabase } from '../boot/databaseContext';
import { Modal } from './Modal';
import { PatientForm, type PatientFormDefaults } from './PatientForm';

export interface CreatePatientDialogProps {
  open: boolean;
  onOpenChange: (open: boolean) => void;
  clinicId: string | null;
  onCreated?: (patient: PatientDoc) => void;
  initialValues?: PatientFormDefaults;
}

export function CreatePatientDialog({ open, onOpenChange, clinicId, onCreated, initialValues }: CreatePatientDialogProps) {
  const { t } = useTranslation();
  const { db, dedupHmacKey } = useDatabase();

  const submit = async (values: PatientFormValues) => {
    try {
      // Without an open database or a clinic id nothing can be saved: said and logged like any failure.
      if (!db) throw new Error('no database');
      if (!clinicId) throw new Error('no clinic id');
      const patient = await createPatient(db, clinicId, values, dedupHmacKey);
      onOpenChange(false);
      onCreated?.(patient);
    } catch (err) {
      logWarn({ context: 'createPatient failed', err: errorMessage(err) });
      toast.error(t(writeErrorToastKey(err, 'patient.createError')));
      throw err;
    }
  };

  return (
    <Modal open={open} onOpenChange={onOpenChange} title={t('patient.create')} testId="create-patient-dialog" wide>
      {open ? <PatientForm mode="edit" defaultValues={initialValues} submitLabel={t('patient.create')} onSubmit={submit} /> : null}
    </Modal>
  );
}
