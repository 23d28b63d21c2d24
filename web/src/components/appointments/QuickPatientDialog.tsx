/**
 * The short patient form of the booking and walk-in flows: name (required), father's and mother's
 * names, phone, year of birth and gender, checked by the quick patient rules. "Save patient only"
 * creates the patient without going on (the walk-in flow then adds no walk-in); the booking flow
 * selects the new patient either way. A stored twin is offered first ("choose this patient" or
 * "save anyway"), and a half-filled form asks before it closes.
 */

import { useState, type FormEvent } from 'react';
import { useTranslation } from 'react-i18next';
import { toast } from 'sonner';
import { useDatabase } from '../../lib/dbContext';
import { Button } from '../common/Button';
import { FormSection, INPUT_CLASS } from '../patients/FormSection';
import { DuplicateWarning } from '../patients/DuplicateWarning';
import { Modal } from '../patients/Modal';
import { NumericInput } from '../patients/NumericInput';
import { writeErrorToastKey, type Gender, type PatientDoc } from '../../db';
import { useUnsavedChanges } from '../../lib/doctors/unsavedChanges';
import { getClinicId } from '../../lib/identity/clinicId';
import { createPatient } from '../../lib/patients/patientOps';
import { findStoredTwin } from '../../lib/patients/twin';
import { QUICK_NO_GENDER, quickPatientFields, quickPatientSchema, type QuickPatientInput } from '../../lib/patients/validation';

export interface QuickPatientDialogProps {
  onClose: () => void;
  /** `skipVisit`: the user chose to save the patient only. */
  onCreated: (patient: PatientDoc, skipVisit: boolean) => void;
  initialName?: string;
}

const FIELDS = ['fullName', 'fatherName', 'phone', 'motherName'] as const;

export function QuickPatientDialog({ onClose, onCreated, initialName = '' }: QuickPatientDialogProps) {
  const { t } = useTranslation();
  const { db, dedupHmacKey } = useDatabase();
  const [input, setInput] = useState<Required<QuickPatientInput>>({
    fullName: initialName,
    fatherName: '',
    motherName: '',
    phone: '',
    yearOfBirth: '',
    gender: QUICK_NO_GENDER,
  });
  const [errors, setErrors] = useState<Partial<Record<keyof QuickPatientInput, string>>>({});
  const [saving, setSaving] = useState(false);
  const [held, setHeld] = useState<{ twin: PatientDoc; skipVisit: boolean } | null>(null);
  const dirty = Object.entries(input).some(([k, v]) => (k === 'gender' ? v !== QUICK_NO_GENDER : k === 'fullName' ? v !== initialName : v !== ''));
  useUnsavedChanges('patient-create-dialog', dirty);

  const save = async (skipVisit: boolean, anyway = false) => {
    if (!db || saving) return;
    const checked = quickPatientSchema.check(input);
    if (!checked.ok) {
      setErrors(checked.errors);
      return;
    }
    setErrors({});
    setSaving(true);
    try {
      const fields = { ...quickPatientFields(checked.values), address: '', nationalId: '', bloodType: '', notes: '', chronicConditions: [], allergies: [] };
      // The same person stored already: asked once, with the stored file to choose instead.
      const twin = anyway ? null : await findStoredTwin(db, dedupHmacKey, fields).catch(() => null);
      if (twin) {
        setHeld({ twin, skipVisit });
        return;
      }
      setHeld(null);
      const patient = await createPatient(db, getClinicId(), fields, dedupHmacKey);
      onCreated(patient, skipVisit);
    } catch (err) {
      console.error('[Morvid] PatientCreateDialog save error:', err);
      toast.error(t(writeErrorToastKey(err, 'patient.createFailed')));
    } finally {
      setSaving(false);
    }
  };

  const submit = (e: FormEvent) => {
    e.preventDefault();
    void save(false);
  };

  const labels: Record<(typeof FIELDS)[number], string> = {
    fullName: t('patient.name'),
    fatherName: t('patient.fatherName'),
    phone: t('patient.phone'),
    motherName: t('patient.motherName'),
  };

  return (
    <Modal open onOpenChange={(open) => !open && onClose()} guard={dirty} title={t('patientCreate.title')} testId="quick-patient-dialog">
      <form className="flex flex-col gap-3" onSubmit={submit} noValidate>
        {FIELDS.map((field) => (
          <FormSection key={field} label={labels[field]} htmlFor={`quick-${field}`} required={field === 'fullName'} error={errors[field]}>
            <input
              id={`quick-${field}`}
              className={INPUT_CLASS}
              data-testid={`quick-${field}`}
              dir={field === 'phone' ? 'ltr' : undefined}
              inputMode={field === 'phone' ? 'tel' : undefined}
              value={input[field]}
              onChange={(e) => setInput({ ...input, [field]: e.target.value })}
            />
          </FormSection>
        ))}
        <div className="grid grid-cols-2 gap-3">
          <FormSection label={t('patient.yearOfBirth')} htmlFor="quick-year">
            <NumericInput id="quick-year" data-testid="quick-yearOfBirth" value={input.yearOfBirth} onValueChange={(yearOfBirth) => setInput({ ...input, yearOfBirth })} />
          </FormSection>
          <FormSection label={t('patient.gender')} htmlFor="quick-gender">
            <select
              id="quick-gender"
              className={INPUT_CLASS}
              data-testid="quick-gender"
              value={input.gender}
              onChange={(e) => setInput({ ...input, gender: e.target.value as Gender | typeof QUICK_NO_GENDER })}
            >
              <option value={QUICK_NO_GENDER}>{t('patientCreate.noGender')}</option>
              <option value="male">{t('gender.male')}</option>
              <option value="female">{t('gender.female')}</option>
            </select>
          </FormSection>
        </div>
        <p className="text-xs text-muted-foreground">{t('appointments.walkin.skipVisitHint')}</p>
        <div className="flex flex-wrap justify-end gap-2">
          <Button variant="outline" onClick={onClose}>
            {t('actions.cancel')}
          </Button>
          <Button variant="outline" disabled={saving} data-testid="quick-skip-visit" onClick={() => void save(true)}>
            {t('appointments.walkin.skipVisit')}
          </Button>
          <Button type="submit" disabled={saving} data-testid="quick-save">
            {t(saving ? 'patientCreate.saving' : 'patientCreate.save')}
          </Button>
        </div>
      </form>
      <DuplicateWarning
        twin={held?.twin ?? null}
        openAs="use"
        busy={saving}
        onBack={() => setHeld(null)}
        onSaveAnyway={() => held && void save(held.skipVisit, true)}
        onOpen={(twin) => {
          const skipVisit = held?.skipVisit ?? false;
          setHeld(null);
          onCreated(twin, skipVisit);
        }}
      />
    </Modal>
  );
}
