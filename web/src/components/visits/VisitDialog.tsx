/** Records a new visit or edits one, with the patient's header when a patient is given. */

import { useState } from 'react';
import { useTranslation } from 'react-i18next';
import { toast } from 'sonner';
import type { PatientDoc, VisitDoc } from '../../db';
import { saveFailureKey } from '../../lib/forms/saveFailure';
import { errorMessage, logWarn } from '../../lib/log';
import { createVisit, saveVisitEdit } from '../../lib/patients/visitOps';
import type { VisitField, VisitFormValues } from '../../lib/patients/validation';
import { useDatabase } from '../../lib/dbContext';
import { Modal } from '../patients/Modal';
import { PatientIdentity } from '../patients/PatientIdentity';
import { VisitForm } from './VisitForm';

export interface VisitDialogProps {
  open: boolean;
  onOpenChange: (open: boolean) => void;
  patientId: string;
  clinicId: string | null;
  visit?: VisitDoc | null;
  patient?: PatientDoc | null;
  onSaved?: () => void;
  /** Opened right after a new patient was saved: its way out reads "skip the visit". */
  afterNewPatient?: boolean;
}

export function VisitDialog({ open, onOpenChange, patientId, clinicId, visit, patient, onSaved, afterNewPatient = false }: VisitDialogProps) {
  const { t } = useTranslation();
  const { db } = useDatabase();
  const editing = !!visit;
  const [dirty, setDirty] = useState(false);

  const submit = async (values: VisitFormValues, canEditMedical: boolean, edited: VisitField[]) => {
    try {
      if (!db) throw new Error('no database');
      if (visit) {
        await saveVisitEdit(db, visit.id, values, canEditMedical, edited);
      } else {
        await createVisit(db, {
          patientId,
          clinicId: clinicId ?? patient?.clinicId ?? '',
          ...values,
          paymentAmount: values.paymentAmount ?? 0,
          followUpDate: values.followUpDate ?? null,
        });
      }
      onOpenChange(false);
      onSaved?.();
    } catch (err) {
      logWarn({ context: 'visit save failed', err: errorMessage(err) });
      toast.error(t(saveFailureKey(err, 'errors.generic')));
    }
  };

  const defaults = visit
    ? {
        visitType: visit.visitType,
        doctorNotes: visit.doctorNotes ?? '',
        diagnosis: visit.diagnosis ?? '',
        treatment: visit.treatment ?? '',
        medications: visit.medications ?? [],
        paymentAmount: visit.paymentAmount ? String(visit.paymentAmount) : '',
        followUpDate: visit.followUpDate ?? null,
      }
    : undefined;

  return (
    <Modal open={open} onOpenChange={onOpenChange} guard={dirty} title={t(editing ? 'visit.edit' : 'visit.create')} testId="visit-dialog" wide>
      {patient ? (
        <div className="mb-4">
          <PatientIdentity patient={patient} variant="header" />
        </div>
      ) : null}
      {open ? (
        <VisitForm
          key={visit?.id ?? 'new'}
          patientId={patientId}
          visitId={visit?.id}
          defaultValues={defaults}
          submitLabel={t(editing ? 'actions.save' : 'visit.create')}
          onSubmit={submit}
          onDirtyChange={setDirty}
          onCancel={() => onOpenChange(false)}
          cancelLabel={afterNewPatient && !editing ? t('visit.skip') : undefined}
        />
      ) : null}
    </Modal>
  );
}
