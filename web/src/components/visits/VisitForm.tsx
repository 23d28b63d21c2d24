/**
 * The visit form: notes, type, payment and follow-up date, then diagnosis, treatment and the
 * medications under "more details". Staff without the right to edit medical texts see the three
 * texts disabled, with their values kept.
 */

import { useEffect, useState, type FormEvent } from 'react';
import { useTranslation } from 'react-i18next';
import type { Medication, VisitType } from '../../db';
import { editedKeys } from '../../lib/forms/editedFields';
import { calendarDateText, calendarDateValue } from '../../lib/locale/calendarDate';
import { applyInputPreset } from '../../lib/normalize';
import { checkVisitForm, type VisitField, type VisitFormInput, type VisitFormValues } from '../../lib/patients/validation';
import { useCurrentStaff } from '../../lib/staff/useCurrentStaff';
import { Button } from '../common/Button';
import { DateField } from '../common/DateField';
import { FormSection, INPUT_CLASS, TEXTAREA_CLASS } from '../patients/FormSection';

export interface VisitFormProps {
  /** `edited`: the fields changed against the form's starting values. */
  onSubmit: (values: VisitFormValues, canEditMedical: boolean, edited: VisitField[]) => Promise<void> | void;
  defaultValues?: Partial<VisitFormInput>;
  submitLabel: string;
  patientId: string;
  visitId?: string;
  onDirtyChange?: (dirty: boolean) => void;
  /** A button beside the submit that leaves without saving ("cancel", or "skip" after a new patient). */
  onCancel?: () => void;
  cancelLabel?: string;
}


const TYPES: VisitType[] = ['initial', 'followup', 'emergency'];

export function VisitForm({ onSubmit, defaultValues, submitLabel, patientId, visitId, onDirtyChange, onCancel, cancelLabel }: VisitFormProps) {
  const { t } = useTranslation();
  const staff = useCurrentStaff();
  const canEditMedical = staff.can('visits.editMedical');
  const [start] = useState<VisitFormInput>(() => ({
    visitType: 'initial',
    doctorNotes: '',
    diagnosis: '',
    treatment: '',
    medications: [],
    paymentAmount: '',
    followUpDate: null,
    ...defaultValues,
  }));
  const [input, setInput] = useState<VisitFormInput>(start);
  const [errors, setErrors] = useState<Partial<Record<VisitField, string>>>({});
  const [moreOpen, setMoreOpen] = useState(false);
  const [submitting, setSubmitting] = useState(false);
  const dirty = JSON.stringify(input) !== JSON.stringify(start);
  useEffect(() => onDirtyChange?.(dirty), [dirty, onDirtyChange]);
  const set = <K extends VisitField>(field: K, value: VisitFormInput[K]) => setInput((prev) => ({ ...prev, [field]: value }));
  const setMedication = (index: number, part: keyof Medication, value: string) =>
    set('medications', input.medications.map((m, i) => (i === index ? { ...m, [part]: value } : m)));

  const submit = async (e: FormEvent) => {
    e.preventDefault();
    const checked = checkVisitForm(input);
    if (!checked.ok) {
      setErrors(checked.errors);
      if (checked.errors.medications) setMoreOpen(true);
      return;
    }
    setErrors({});
    setSubmitting(true);
    try {
      await onSubmit(checked.values, canEditMedical, editedKeys(start, input));
    } finally {
      setSubmitting(false);
    }
  };

  const fieldId = (name: string) => `visit-${visitId ?? patientId}-${name}`;

  return (
    <form onSubmit={submit} noValidate className="flex flex-col gap-4" data-testid="visit-form">
      <FormSection label={t('visit.doctorNotes')} htmlFor={fieldId('notes')}>
        <textarea
          id={fieldId('notes')}
          data-testid="visit-doctorNotes"
          rows={4}
          className={TEXTAREA_CLASS}
          value={input.doctorNotes}
          disabled={!canEditMedical}
          onChange={(e) => set('doctorNotes', e.target.value)}
        />
      </FormSection>
      <div className="grid gap-3 sm:grid-cols-3">
        <FormSection label={t('visit.type')} htmlFor={fieldId('type')} error={errors.visitType}>
          <select id={fieldId('type')} data-testid="visit-type" className={INPUT_CLASS} value={input.visitType} onChange={(e) => set('visitType', e.target.value as VisitType)}>
            {TYPES.map((type) => (
              <option key={type} value={type}>
                {t(`visit.type.${type}`)}
              </option>
            ))}
          </select>
        </FormSection>
        <FormSection label={t('visit.payment')} htmlFor={fieldId('payment')} error={errors.paymentAmount}>
          <input
            id={fieldId('payment')}
            data-testid="visit-payment"
            inputMode="numeric"
            dir="ltr"
            className={INPUT_CLASS}
            value={input.paymentAmount}
            onChange={(e) => set('paymentAmount', applyInputPreset('arabic-digits', e.target.value))}
          />
        </FormSection>
        <FormSection label={t('visit.followUp')} htmlFor={fieldId('followUp')} error={errors.followUpDate}>
          <DateField
            id={fieldId('followUp')}
            data-testid="visit-followUp"
            className={INPUT_CLASS}
            emptyText={t('visit.noFollowUp')}
            clearLabel={t('visit.clearFollowUp')}
            value={calendarDateText(input.followUpDate)}
            onValueChange={(text) => set('followUpDate', calendarDateValue(text))}
          />
        </FormSection>
      </div>
      <details open={moreOpen} onToggle={(e) => setMoreOpen((e.target as HTMLDetailsElement).open)} className="rounded-md border border-border p-3">
        <summary className="cursor-pointer text-sm font-medium" data-testid="visit-more">
          {t('patient.moreDetails')}
        </summary>
        <div className="mt-3 flex flex-col gap-3">
          <FormSection label={t('visit.diagnosis')} htmlFor={fieldId('diagnosis')}>
            <textarea id={fieldId('diagnosis')} data-testid="visit-diagnosis" rows={2} className={TEXTAREA_CLASS} value={input.diagnosis} disabled={!canEditMedical} onChange={(e) => set('diagnosis', e.target.value)} />
          </FormSection>
          <FormSection label={t('visit.treatment')} htmlFor={fieldId('treatment')}>
            <textarea id={fieldId('treatment')} data-testid="visit-treatment" rows={2} className={TEXTAREA_CLASS} value={input.treatment} disabled={!canEditMedical} onChange={(e) => set('treatment', e.target.value)} />
          </FormSection>
          <FormSection label={t('visit.medications')} error={errors.medications}>
            {input.medications.map((m, index) => (
              <div key={index} className="flex gap-2" data-testid="medication-row">
                {(['name', 'dosage', 'duration'] as const).map((part) => (
                  <input
                    key={part}
                    aria-label={t(`medication.${part}`)}
                    placeholder={t(`medication.${part}`)}
                    data-testid={`medication-${part}`}
                    className={INPUT_CLASS}
                    value={m[part]}
                    onChange={(e) => setMedication(index, part, e.target.value)}
                  />
                ))}
                <Button variant="ghost" size="sm" aria-label={t('visit.removeMedication')} onClick={() => set('medications', input.medications.filter((_, i) => i !== index))}>
                  ×
                </Button>
              </div>
            ))}
            <Button variant="outline" size="sm" className="self-start" data-testid="add-medication" onClick={() => set('medications', [...input.medications, { name: '', dosage: '', duration: '' }])}>
              {t('visit.addMedication')}
            </Button>
          </FormSection>
        </div>
      </details>
      <div className="flex justify-end gap-2">
        {onCancel ? (
          <Button variant="outline" data-testid="visit-cancel" onClick={onCancel}>
            {cancelLabel ?? t('actions.cancel')}
          </Button>
        ) : null}
        <Button type="submit" disabled={submitting} data-testid="visit-submit">
          {submitLabel}
        </Button>
      </div>
    </form>
  );
}
