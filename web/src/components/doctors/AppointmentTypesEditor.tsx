/**
 * One doctor's appointment types: the active types with colour, length and fee, the presets when
 * the doctor has none, and the type form (name, 5 to 480 minutes, optional fee, colour, active).
 * Deleting is immediate; the form closes on submit and a failed save shows a toast.
 */

import { useState, type FormEvent } from 'react';
import { useTranslation } from 'react-i18next';
import { useDatabase } from '../../lib/dbContext';
import { Button } from '../common/Button';
import { FormattedNumber } from '../common/FormattedNumber';
import { MixedText } from '../common/MixedText';
import { FormSection, INPUT_CLASS } from '../patients/FormSection';
import { Modal } from '../patients/Modal';
import { NumericInput } from '../patients/NumericInput';
import type { AppointmentTypeDoc, DoctorDoc } from '../../db';
import {
  APPOINTMENT_COLORS,
  colorValue,
  createAppointmentType,
  DEFAULT_APPOINTMENT_COLOR,
  deleteAppointmentType,
  parseTypeDuration,
  TYPE_PRESETS,
  updateAppointmentType,
  useDoctorAppointmentTypes,
} from '../../lib/appointments/appointmentTypes';
import { reportWriteFailure } from '../../lib/appointments/writeFailure';
import { editedValues } from '../../lib/forms/editedFields';
import { getClinicId } from '../../lib/identity/clinicId';
import { moneyField } from '../../lib/normalize';

interface TypeDraft {
  id: string | null;
  name: string;
  duration: string;
  payment: string;
  color: string;
  isActive: boolean;
}

const EMPTY_DRAFT: TypeDraft = { id: null, name: '', duration: '30', payment: '', color: DEFAULT_APPOINTMENT_COLOR, isActive: true };

function draftOf(type: AppointmentTypeDoc): TypeDraft {
  return {
    id: type.id,
    name: type.name,
    duration: String(type.durationMinutes),
    payment: type.defaultPaymentAmount ? String(type.defaultPaymentAmount) : '',
    color: type.color ?? DEFAULT_APPOINTMENT_COLOR,
    isActive: type.isActive,
  };
}

/** What a draft saves as. */
function typeFields(draft: TypeDraft, durationMinutes: number) {
  return { name: draft.name.trim(), durationMinutes, defaultPaymentAmount: moneyField(draft.payment) ?? 0, color: draft.color, isActive: draft.isActive };
}

function TypeForm({ draft, doctorId, onDone }: { draft: TypeDraft; doctorId: string; onDone: () => void }) {
  const { t } = useTranslation();
  const { db } = useDatabase();
  const [value, setValue] = useState(draft);
  const [errors, setErrors] = useState<{ name?: string; duration?: string }>({});

  const submit = (e: FormEvent) => {
    e.preventDefault();
    const durationMinutes = parseTypeDuration(value.duration);
    const found = {
      name: value.name.trim() === '' ? t('validation.required') : undefined,
      duration: durationMinutes === null ? t('validation.invalidDuration') : undefined,
    };
    setErrors(found);
    if (found.name || found.duration || !db || durationMinutes === null) return;
    const fields = typeFields(value, durationMinutes);
    onDone();
    // An edit writes only what was changed in the form (against the values it opened with).
    const save = value.id
      ? updateAppointmentType(db, value.id, editedValues(typeFields(draft, parseTypeDuration(draft.duration) ?? durationMinutes), fields))
      : createAppointmentType(db, { ...fields, doctorId, clinicId: getClinicId() });
    save.catch((err: unknown) => reportWriteFailure('appointment type save failed', err));
  };

  return (
    <form className="flex flex-col gap-3 rounded-md border border-border p-3" onSubmit={submit} noValidate data-testid="type-form">
      <FormSection label={t('doctor.typeName')} htmlFor="type-name" required error={errors.name}>
        <input id="type-name" className={INPUT_CLASS} data-testid="type-name" value={value.name} onChange={(e) => setValue({ ...value, name: e.target.value })} />
      </FormSection>
      <div className="grid grid-cols-2 gap-3">
        <FormSection label={t('doctor.duration')} htmlFor="type-duration" required error={errors.duration}>
          <NumericInput id="type-duration" data-testid="type-duration" value={value.duration} onValueChange={(duration) => setValue({ ...value, duration })} />
        </FormSection>
        <FormSection label={t('doctor.defaultPayment')} htmlFor="type-payment">
          <NumericInput id="type-payment" data-testid="type-payment" value={value.payment} onValueChange={(payment) => setValue({ ...value, payment })} />
        </FormSection>
      </div>
      <FormSection label={t('doctor.color')}>
        <div className="flex flex-wrap gap-2">
          {APPOINTMENT_COLORS.map((c) => (
            <button
              key={c.name}
              type="button"
              title={t(`colors.${c.name}`)}
              aria-label={t(`colors.${c.name}`)}
              aria-pressed={value.color === c.value}
              className={`h-7 w-7 rounded-full border-2 ${value.color === c.value ? 'border-foreground' : 'border-transparent'}`}
              style={{ backgroundColor: c.value }}
              onClick={() => setValue({ ...value, color: c.value })}
            />
          ))}
        </div>
      </FormSection>
      <label className="flex items-center gap-2 text-sm">
        <input type="checkbox" checked={value.isActive} onChange={(e) => setValue({ ...value, isActive: e.target.checked })} />
        {t('doctor.active')}
      </label>
      <div className="flex justify-end gap-2">
        <Button variant="outline" size="sm" onClick={onDone}>
          {t('actions.cancel')}
        </Button>
        <Button type="submit" size="sm" data-testid="type-submit">
          {t('actions.save')}
        </Button>
      </div>
    </form>
  );
}

export function AppointmentTypesEditor({ doctor, onClose }: { doctor: DoctorDoc; onClose: () => void }) {
  const { t } = useTranslation();
  const { db } = useDatabase();
  const { types, loading } = useDoctorAppointmentTypes(doctor.id);
  const [draft, setDraft] = useState<TypeDraft | null>(null);

  const remove = (id: string) => {
    if (!db) return;
    deleteAppointmentType(db, id).catch((err: unknown) => reportWriteFailure('appointment type delete failed', err));
  };

  return (
    <Modal open onOpenChange={(open) => !open && onClose()} title={t('doctor.appointmentTypesFor', { name: doctor.fullName })} testId="types-editor" wide>
      <div className="flex flex-col gap-3">
        {loading ? <p className="text-sm text-muted-foreground">{t('common.loading')}</p> : null}
        <ul className="flex flex-col gap-2">
          {types.map((type) => (
            <li key={type.id} className="flex items-center justify-between gap-2 rounded-md border border-border px-3 py-2" data-testid="type-row">
              <span className="flex items-center gap-2">
                <span className="h-3 w-3 rounded-full" style={{ backgroundColor: type.color ?? DEFAULT_APPOINTMENT_COLOR }} />
                <MixedText text={type.name} />
                <span className="text-sm text-muted-foreground">
                  <FormattedNumber value={type.durationMinutes} /> {t('doctor.minutes')}
                </span>
                {!type.isActive ? <span className="rounded-full border px-2 text-xs">{t('doctor.inactive')}</span> : null}
              </span>
              <span className="flex gap-1">
                <Button variant="ghost" size="sm" data-testid="type-edit" onClick={() => setDraft(draftOf(type))}>
                  {t('doctor.editType')}
                </Button>
                <Button variant="ghost" size="sm" data-testid="type-delete" onClick={() => remove(type.id)}>
                  {t('doctor.deleteType')}
                </Button>
              </span>
            </li>
          ))}
        </ul>
        {!loading && types.length === 0 && !draft ? (
          <div className="flex flex-col gap-2">
            <p className="text-sm font-medium">{t('doctor.presetSuggestions')}</p>
            <div className="flex flex-wrap gap-2">
              {TYPE_PRESETS.map((preset) => (
                <Button
                  key={preset.nameKey}
                  variant="outline"
                  size="sm"
                  data-testid="type-preset"
                  onClick={() => setDraft({ ...EMPTY_DRAFT, name: t(preset.nameKey), duration: String(preset.durationMinutes), color: colorValue(preset.color) })}
                >
                  {t(preset.nameKey)}
                </Button>
              ))}
            </div>
          </div>
        ) : null}
        {draft ? (
          <TypeForm key={draft.id ?? 'new'} draft={draft} doctorId={doctor.id} onDone={() => setDraft(null)} />
        ) : (
          <Button variant="outline" size="sm" className="self-start" data-testid="type-add" onClick={() => setDraft(EMPTY_DRAFT)}>
            {t('doctor.addType')}
          </Button>
        )}
      </div>
    </Modal>
  );
}
