/**
 * The doctor form (add or edit): name and specialization required, an optional phone of 7 to 20
 * characters, the active flag. Fields are checked when they lose focus; a name that another listed
 * doctor already has is pointed out but does not block saving. The dialog closes on submit; a
 * failed save is reported by a toast.
 */

import { useState, type FormEvent } from 'react';
import { useTranslation } from 'react-i18next';
import { useDatabase } from '../../lib/dbContext';
import { Button } from '../common/Button';
import { FormSection, INPUT_CLASS } from '../patients/FormSection';
import { Modal } from '../patients/Modal';
import type { DoctorDoc } from '../../db';
import { createDoctor, doctorPhoneValue, hasDuplicateDoctorName, isValidDoctorPhone, updateDoctor } from '../../lib/doctors/doctorOps';
import { useUnsavedChanges } from '../../lib/doctors/unsavedChanges';
import { reportWriteFailure } from '../../lib/appointments/writeFailure';
import { editedValues } from '../../lib/forms/editedFields';
import { getClinicId } from '../../lib/identity/clinicId';
import { SpecializationPicker } from './MedicalFieldPicker';

export interface DoctorFormProps {
  /** The doctor edited; null for a new one. */
  doctor: DoctorDoc | null;
  doctors: readonly DoctorDoc[];
  onClose: () => void;
}

type Field = 'fullName' | 'specialization' | 'phone';

/** The values the form opens with for a stored doctor, in the form the save writes them. */
function doctorStart(doctor: DoctorDoc) {
  return { fullName: doctor.fullName.trim(), specialization: (doctor.specialization ?? '').trim(), phone: doctorPhoneValue(doctor.phone ?? ''), isActive: doctor.isActive ?? true };
}

export function DoctorForm({ doctor, doctors, onClose }: DoctorFormProps) {
  const { t } = useTranslation();
  const { db } = useDatabase();
  const [fullName, setFullName] = useState(doctor?.fullName ?? '');
  const [specialization, setSpecialization] = useState(doctor?.specialization ?? '');
  const [phone, setPhone] = useState(doctor?.phone ?? '');
  const [isActive, setIsActive] = useState(doctor?.isActive ?? true);
  const [errors, setErrors] = useState<Partial<Record<Field, string>>>({});
  const [duplicate, setDuplicate] = useState(false);
  const dirty =
    fullName !== (doctor?.fullName ?? '') || specialization !== (doctor?.specialization ?? '') || phone !== (doctor?.phone ?? '') || isActive !== (doctor?.isActive ?? true);
  useUnsavedChanges(`doctor-form-${doctor?.id ?? 'new'}`, dirty);

  const check = (field: Field): string | undefined => {
    if (field === 'fullName') return fullName.trim() === '' ? t('validation.required') : undefined;
    if (field === 'specialization') return specialization.trim() === '' ? t('validation.required') : undefined;
    return isValidDoctorPhone(phone) ? undefined : t('validation.invalidPhone');
  };
  const blur = (field: Field) => {
    setErrors((e) => ({ ...e, [field]: check(field) }));
    if (field === 'fullName') setDuplicate(hasDuplicateDoctorName(fullName, doctors, doctor?.id ?? null));
  };

  const submit = (e: FormEvent) => {
    e.preventDefault();
    const found: Partial<Record<Field, string>> = {};
    for (const field of ['fullName', 'specialization', 'phone'] as const) {
      const error = check(field);
      if (error) found[field] = error;
    }
    setErrors(found);
    if (Object.keys(found).length > 0 || !db) return;
    const fields = { fullName: fullName.trim(), specialization: specialization.trim(), phone: doctorPhoneValue(phone), isActive };
    onClose();
    // An edit writes only what was changed in the form (against the values it opened with).
    const save = doctor ? updateDoctor(db, doctor.id, editedValues(doctorStart(doctor), fields)) : createDoctor(db, getClinicId(), fields);
    save.catch((err: unknown) => reportWriteFailure('doctor save failed', err));
  };

  return (
    <Modal open onOpenChange={(open) => !open && onClose()} guard={dirty} title={t(doctor ? 'doctor.edit' : 'doctor.create')} testId="doctor-form">
      <form className="flex flex-col gap-4" onSubmit={submit} noValidate>
        <FormSection label={t('doctor.fullName')} htmlFor="doctor-fullName" required error={errors.fullName}>
          <input
            id="doctor-fullName"
            className={INPUT_CLASS}
            data-testid="doctor-fullName"
            value={fullName}
            onChange={(e) => setFullName(e.target.value)}
            onBlur={() => blur('fullName')}
          />
          {duplicate ? (
            <p className="text-sm text-amber-600" data-testid="doctor-duplicate-warning">
              {t('doctor.duplicateWarning')}
            </p>
          ) : null}
        </FormSection>
        <FormSection label={t('doctor.specialization')} required error={errors.specialization}>
          <SpecializationPicker value={specialization} onChange={setSpecialization} onBlur={() => blur('specialization')} invalid={!!errors.specialization} />
        </FormSection>
        <FormSection label={t('doctor.phone')} htmlFor="doctor-phone" error={errors.phone}>
          <input
            id="doctor-phone"
            className={INPUT_CLASS}
            dir="ltr"
            inputMode="tel"
            data-testid="doctor-phone"
            value={phone}
            onChange={(e) => setPhone(e.target.value)}
            onBlur={() => blur('phone')}
          />
        </FormSection>
        <label className="flex items-center gap-2 text-sm">
          <input type="checkbox" checked={isActive} data-testid="doctor-active" onChange={(e) => setIsActive(e.target.checked)} />
          {t('doctor.active')}
        </label>
        <div className="flex justify-end gap-2">
          <Button variant="outline" onClick={onClose}>
            {t('actions.cancel')}
          </Button>
          <Button type="submit" data-testid="doctor-submit">
            {t('actions.save')}
          </Button>
        </div>
      </form>
    </Modal>
  );
}
