/**
 * The dialog that creates a patient: the patient form in edit mode, saved with the blind-index key
 * of the database. A stored twin (same phone, name, father's name and year) is shown first, with
 * "open the file" and "save anyway"; a form with changes asks before it closes.
 */

import { useState } from 'react';
import { useTranslation } from 'react-i18next';
import { toast } from 'sonner';
import { writeErrorToastKey, type PatientDoc } from '../../db';
import { errorMessage, logInfo, logWarn } from '../../lib/log';
import { createPatient } from '../../lib/patients/patientOps';
import { findStoredTwin } from '../../lib/patients/twin';
import type { PatientFormValues } from '../../lib/patients/validation';
import { useDatabase } from '../../lib/dbContext';
import { DuplicateWarning } from './DuplicateWarning';
import { Modal } from './Modal';
import { PatientForm, type PatientFormDefaults } from './PatientForm';

export interface CreatePatientDialogProps {
  open: boolean;
  onOpenChange: (open: boolean) => void;
  clinicId: string | null;
  onCreated?: (patient: PatientDoc) => void;
  /** The twin's file chosen instead of a new one. */
  onOpenExisting?: (patient: PatientDoc) => void;
  initialValues?: PatientFormDefaults;
}

/** Held back for the twin warning; the form keeps what was typed. */
class HeldForTwin extends Error {}

export function CreatePatientDialog({ open, onOpenChange, clinicId, onCreated, onOpenExisting, initialValues }: CreatePatientDialogProps) {
  const { t } = useTranslation();
  const { db, dedupHmacKey } = useDatabase();
  const [held, setHeld] = useState<{ values: PatientFormValues; twin: PatientDoc } | null>(null);
  const [dirty, setDirty] = useState(false);
  const [saving, setSaving] = useState(false);

  const create = async (values: PatientFormValues) => {
    try {
      // Without an open database or a clinic id nothing can be saved: said and logged like any failure.
      if (!db) throw new Error('no database');
      if (!clinicId) throw new Error('no clinic id');
      const patient = await createPatient(db, clinicId, values, dedupHmacKey);
      setHeld(null);
      onOpenChange(false);
      onCreated?.(patient);
    } catch (err) {
      logWarn({ context: 'createPatient failed', err: errorMessage(err) });
      toast.error(t(writeErrorToastKey(err, 'patient.createError')));
      throw err;
    }
  };

  const submit = async (values: PatientFormValues) => {
    const twin = db ? await findStoredTwin(db, dedupHmacKey, values).catch(() => null) : null;
    if (twin) {
      logInfo({ context: 'createPatient', action: 'twin_found', patientId: twin.id });
      setHeld({ values, twin });
      throw new HeldForTwin();
    }
    await create(values);
  };

  const saveAnyway = () => {
    if (!held) return;
    setSaving(true);
    create(held.values).then(
      () => setSaving(false),
      () => setSaving(false),
    );
  };

  return (
    <Modal open={open} onOpenChange={onOpenChange} guard={dirty} title={t('patient.create')} testId="create-patient-dialog" wide>
      {open ? <PatientForm mode="edit" defaultValues={initialValues} submitLabel={t('patient.create')} onSubmit={submit} onDirtyChange={setDirty} /> : null}
      <DuplicateWarning
        twin={held?.twin ?? null}
        openAs="open"
        busy={saving}
        onBack={() => setHeld(null)}
        onSaveAnyway={saveAnyway}
        onOpen={(twin) => {
          setHeld(null);
          onOpenChange(false);
          onOpenExisting?.(twin);
        }}
      />
    </Modal>
  );
}
