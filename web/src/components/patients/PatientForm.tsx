/**
 * The patient form: four sections (identity, contact, medical, additional), each shown read-only
 * ("view") or editable ("edit") on its own when the owner passes section modes. Fields are checked
 * when they lose focus and on submit; the two lists are edited as one line each.
 */

import { useEffect, useMemo, useRef, useState, type FormEvent } from 'react';
import { useTranslation } from 'react-i18next';
import { editedKeys } from '../../lib/forms/editedFields';
import { containsArabic } from '../../lib/normalize';
import {
  BLOOD_TYPES,
  checkPatientForm,
  EMPTY_PATIENT_INPUT,
  joinList,
  patientFieldError,
  splitList,
  type PatientField,
  type PatientFormInput,
  type PatientFormValues,
} from '../../lib/patients/validation';
import type { PatientDoc } from '../../db';
import { Button } from '../common/Button';
import { FormSection, INPUT_CLASS, TEXTAREA_CLASS } from './FormSection';
import { NumericInput } from './NumericInput';

export const PATIENT_SECTIONS = ['identity', 'contact', 'medical', 'additional'] as const;
export type PatientSection = (typeof PATIENT_SECTIONS)[number];
export type SectionMode = 'view' | 'edit';
export type SectionModes = Partial<Record<PatientSection, SectionMode>>;

export type PatientFormDefaults = Partial<PatientFormInput> | Partial<PatientDoc> | Partial<PatientFormValues>;

export interface PatientFormProps {
  /** `edited`: the fields changed against the form's starting values (an edit writes only these). */
  onSubmit: (values: PatientFormValues, edited: PatientField[]) => Promise<void> | void;
  defaultValues?: PatientFormDefaults;
  submitLabel: string;
  patientId?: string;
  mode?: SectionMode;
  sectionMode?: SectionModes;
  onSectionModeChange?: (modes: SectionModes) => void;
  onSaved?: () => void;
  onDirtyChange?: (dirty: boolean) => void;
  defaultShowMore?: boolean;
}

/** The form's starting values: everything empty, overridden by the defaults (a stored patient or typed values). */
export function toFormInput(defaults: PatientFormDefaults | undefined): PatientFormInput {
  const d = (defaults ?? {}) as Record<string, unknown>;
  const text = (v: unknown) => (typeof v === 'string' ? v : typeof v === 'number' ? String(v) : '');
  return {
    ...EMPTY_PATIENT_INPUT,
    fullName: text(d.fullName),
    fatherName: text(d.fatherName),
    motherName: text(d.motherName),
    yearOfBirth: text(d.yearOfBirth),
    gender: d.gender === 'male' || d.gender === 'female' ? d.gender : '',
    phone: text(d.phone),
    address: text(d.address),
    nationalId: text(d.nationalId),
    bloodType: text(d.bloodType),
    notes: text(d.notes),
    chronicConditions: Array.isArray(d.chronicConditions) ? (d.chronicConditions as string[]) : [],
    allergies: Array.isArray(d.allergies) ? (d.allergies as string[]) : [],
  };
}

export function PatientForm({
  onSubmit,
  defaultValues,
  submitLabel,
  patientId,
  mode,
  sectionMode,
  onSectionModeChange,
  onSaved,
  onDirtyChange,
  defaultShowMore = false,
}: PatientFormProps) {
  const { t } = useTranslation();
  const formMode: SectionMode = mode ?? (patientId ? 'view' : 'edit');
  const [baseline, setBaseline] = useState(() => toFormInput(defaultValues));
  const [input, setInput] = useState(baseline);
  const [listText, setListText] = useState({ chronicConditions: joinList(baseline.chronicConditions), allergies: joinList(baseline.allergies) });
  const [errors, setErrors] = useState<Partial<Record<PatientField, string>>>({});
  const [showMore, setShowMore] = useState(defaultShowMore);
  const [submitting, setSubmitting] = useState(false);
  const idPrefix = useRef(`pf-${Math.random().toString(36).slice(2, 8)}`).current;

  const modeOf = (section: PatientSection): SectionMode => sectionMode?.[section] ?? formMode;
  const anyEdit = PATIENT_SECTIONS.some((s) => modeOf(s) === 'edit');
  // A list being typed counts before it is committed (on leaving its field).
  const dirty = useMemo(
    () =>
      JSON.stringify(input) !== JSON.stringify(baseline) ||
      listText.chronicConditions !== joinList(baseline.chronicConditions) ||
      listText.allergies !== joinList(baseline.allergies),
    [input, baseline, listText],
  );
  const reported = useRef<boolean | null>(null);
  useEffect(() => {
    const now = dirty && anyEdit;
    if (reported.current !== now) {
      reported.current = now;
      onDirtyChange?.(now);
    }
  }, [dirty, anyEdit, onDirtyChange]);

  const set = <K extends PatientField>(field: K, value: PatientFormInput[K]) => setInput((prev) => ({ ...prev, [field]: value }));
  const blur = (field: PatientField) => setErrors((prev) => ({ ...prev, [field]: patientFieldError(field, input) ?? undefined }));
  const commitList = (field: 'chronicConditions' | 'allergies') => {
    const list = splitList(listText[field]);
    set(field, list);
    setListText((prev) => ({ ...prev, [field]: joinList(list) }));
  };

  const submit = async (e: FormEvent) => {
    e.preventDefault();
    const lists = { chronicConditions: splitList(listText.chronicConditions), allergies: splitList(listText.allergies) };
    const submitted = { ...input, ...lists };
    const checked = checkPatientForm(submitted);
    if (!checked.ok) {
      setErrors(checked.errors);
      return;
    }
    setSubmitting(true);
    try {
      await onSubmit(checked.values, editedKeys(baseline, submitted));
    } catch {
      setSubmitting(false);
      return;
    }
    setSubmitting(false);
    const saved = toFormInput(checked.values);
    setBaseline(saved);
    setInput(saved);
    setListText({ chronicConditions: joinList(saved.chronicConditions), allergies: joinList(saved.allergies) });
    setErrors({});
    onSectionModeChange?.({});
    onSaved?.();
  };

  const id = (field: string) => `${idPrefix}-${field}`;
  const readOnly = (section: PatientSection) => modeOf(section) === 'view';

  function Heading({ section, label }: { section: PatientSection; label: string }) {
    return (
      <div className="flex items-center justify-between">
        <h3 className="text-sm font-semibold text-muted-foreground">{label}</h3>
        {readOnly(section) ? (
          <Button
            size="sm"
            variant="ghost"
            data-testid={`section-edit-${section}`}
            onClick={() => onSectionModeChange?.({ ...(sectionMode ?? {}), [section]: 'edit' })}
          >
            {t('patient.section.edit')}
          </Button>
        ) : null}
      </div>
    );
  }

  function textField(section: PatientSection, field: 'fullName' | 'fatherName' | 'motherName' | 'address' | 'nationalId', label: string, extra: { required?: boolean; ltr?: boolean; numeric?: boolean } = {}) {
    const value = input[field];
    const hint =
      (field === 'fullName' || field === 'fatherName') && !readOnly(section) && value.trim().length >= 2 && !containsArabic(value) ? (
        <span className="text-amber-600" data-testid={`arabic-hint-${field}`}>
          {t('validation.arabicPreferred')}
        </span>
      ) : null;
    return (
      <FormSection label={label} htmlFor={id(field)} required={extra.required} error={errors[field]}>
        <input
          id={id(field)}
          data-testid={`patient-${field}`}
          className={INPUT_CLASS}
          value={value}
          readOnly={readOnly(section)}
          dir={extra.ltr ? 'ltr' : undefined}
          inputMode={extra.numeric ? 'numeric' : undefined}
          onChange={(e) => set(field, e.target.value)}
          onBlur={() => blur(field)}
        />
        {readOnly(section) ? <span className="sr-only">{value}</span> : null}
        {hint}
      </FormSection>
    );
  }

  return (
    <form onSubmit={submit} noValidate className="flex flex-col gap-5" data-testid="patient-form">
      <section className="flex flex-col gap-3">
        <Heading section="identity" label={t('patient.section.identity')} />
        {textField('identity', 'fullName', t('patient.name'), { required: true })}
        <div className="grid gap-3 sm:grid-cols-2">
          {textField('identity', 'fatherName', t('patient.fatherName'))}
          {textField('identity', 'motherName', t('patient.motherName'))}
        </div>
        <div className="grid gap-3 sm:grid-cols-2">
          <FormSection label={t('patient.yearOfBirth')} htmlFor={id('yearOfBirth')} required error={errors.yearOfBirth}>
            <NumericInput
              id={id('yearOfBirth')}
              data-testid="patient-yearOfBirth"
              value={input.yearOfBirth}
              readOnly={readOnly('identity')}
              onValueChange={(text) => set('yearOfBirth', text)}
              onBlur={() => blur('yearOfBirth')}
            />
          </FormSection>
          <FormSection label={t('patient.gender')} htmlFor={id('gender')} error={errors.gender}>
            <select
              id={id('gender')}
              data-testid="patient-gender"
              className={INPUT_CLASS}
              value={input.gender}
              disabled={readOnly('identity')}
              onChange={(e) => set('gender', e.target.value as PatientFormInput['gender'])}
            >
              <option value="">—</option>
              <option value="male">{t('gender.male')}</option>
              <option value="female">{t('gender.female')}</option>
            </select>
          </FormSection>
        </div>
      </section>

      <section className="flex flex-col gap-3">
        <Heading section="contact" label={t('patient.phone')} />
        <FormSection label={t('patient.phone')} htmlFor={id('phone')} error={errors.phone}>
          <input
            id={id('phone')}
            data-testid="patient-phone"
            type="tel"
            inputMode="tel"
            dir="ltr"
            className={INPUT_CLASS}
            value={input.phone}
            readOnly={readOnly('contact')}
            onChange={(e) => set('phone', e.target.value)}
            onBlur={() => blur('phone')}
          />
          {readOnly('contact') ? <span className="sr-only">{input.phone}</span> : null}
        </FormSection>
      </section>

      <section className="flex flex-col gap-3">
        <Heading section="medical" label={t('patient.notes')} />
        <FormSection label={t('patient.notes')} htmlFor={id('notes')} hint={t('patient.notesHelper')}>
          <textarea
            id={id('notes')}
            data-testid="patient-notes"
            rows={5}
            className={TEXTAREA_CLASS}
            value={input.notes}
            readOnly={readOnly('medical')}
            onChange={(e) => set('notes', e.target.value)}
          />
        </FormSection>
      </section>

      <Button variant="outline" size="sm" className="self-start" data-testid="toggle-additional" aria-expanded={showMore} onClick={() => setShowMore((v) => !v)}>
        {t('patient.additionalFields')}
      </Button>
      {showMore ? (
        <section className="flex flex-col gap-3">
          <Heading section="additional" label={t('patient.additionalFields')} />
          {textField('additional', 'address', t('patient.address'))}
          <div className="grid gap-3 sm:grid-cols-2">
            {textField('additional', 'nationalId', t('patient.nationalId'), { ltr: true, numeric: true })}
            <FormSection label={t('patient.bloodType')} htmlFor={id('bloodType')}>
              <select
                id={id('bloodType')}
                data-testid="patient-bloodType"
                className={INPUT_CLASS}
                value={input.bloodType}
                disabled={readOnly('additional')}
                onChange={(e) => set('bloodType', e.target.value)}
              >
                <option value="">—</option>
                {BLOOD_TYPES.map((b) => (
                  <option key={b} value={b}>
                    {t(`bloodType.${b}`)}
                  </option>
                ))}
              </select>
            </FormSection>
          </div>
          {(['chronicConditions', 'allergies'] as const).map((field) => (
            <FormSection key={field} label={t(`patient.${field}`)} htmlFor={id(field)}>
              <input
                id={id(field)}
                data-testid={`patient-${field}`}
                className={INPUT_CLASS}
                value={listText[field]}
                readOnly={readOnly('additional')}
                onChange={(e) => {
                  const text = e.target.value;
                  setListText((prev) => ({ ...prev, [field]: text }));
                  set(field, splitList(text));
                }}
                onBlur={() => commitList(field)}
              />
            </FormSection>
          ))}
        </section>
      ) : null}

      {anyEdit ? (
        <Button type="submit" disabled={submitting} data-testid="patient-submit" className="self-end">
          {submitLabel}
        </Button>
      ) : null}
    </form>
  );
}
