/**
 * The settings tab "scheduling": booking mode, walk-in handling, how strictly overlapping
 * appointments are refused, the default appointment length (5 to 120 minutes), the first day of
 * the week and the working days. It starts from the settings in force as soon as they are loaded.
 */

import { useEffect, useRef, useState, type FormEvent } from 'react';
import { useTranslation } from 'react-i18next';
import { toast } from 'sonner';
import { useDatabase } from '../../lib/dbContext';
import { Button } from '../common/Button';
import { FormattedNumber } from '../common/FormattedNumber';
import { FormSection, INPUT_CLASS } from '../patients/FormSection';
import { NumericInput } from '../patients/NumericInput';
import { DEFAULT_CLINIC_SETTINGS, type ClinicSettingsValues } from '../../db';
import { CONFLICT_STRICTNESS, SCHEDULING_MODES, WALK_IN_MODES } from '../../db/fieldValues';
import { reportWriteFailure } from '../../lib/appointments/writeFailure';
import { editedValues } from '../../lib/forms/editedFields';
import { getClinicId } from '../../lib/identity/clinicId';
import { saveClinicSettings, useClinicSettings } from '../../lib/schedule/clinicSettings';

export const SCHEDULING_MODE_KEYS: Record<string, string> = {
  slot: 'booking.modeSlot',
  block: 'booking.modeBlock',
  queue: 'booking.modeQueue',
  free_form: 'booking.modeFreeForm',
  wave: 'booking.modeWave',
};
const WALK_IN_MODE_KEYS: Record<string, string> = { separate_queue: 'settings.walkInMode.separateQueue', fill_slots: 'settings.walkInMode.fillSlots' };
const DAY_KEYS = ['days.sunday', 'days.monday', 'days.tuesday', 'days.wednesday', 'days.thursday', 'days.friday', 'days.saturday'];
const QUICK_SLOTS = [15, 20, 30, 45, 60];

type Values = Required<ClinicSettingsValues>;

/** A toggled day leaves the list or joins it; the list stays in ascending order. */
export function toggleWorkingDay(days: readonly number[], day: number): number[] {
  return days.includes(day) ? days.filter((d) => d !== day) : [...days, day].sort((a, b) => a - b);
}

/** The slot field holds digits only; the form is submitted only with 5 to 120 minutes. */
export function slotDurationValid(text: string): boolean {
  if (!/^\d+$/.test(text)) return false;
  const n = Number(text);
  return n >= 5 && n <= 120;
}

export function ClinicSettingsForm() {
  const { t } = useTranslation();
  const { db, clinicId } = useDatabase();
  const { settings, loading } = useClinicSettings(clinicId);
  const [values, setValues] = useState<Values>({ ...DEFAULT_CLINIC_SETTINGS, workingDays: [...DEFAULT_CLINIC_SETTINGS.workingDays] });
  const [slotText, setSlotText] = useState(String(DEFAULT_CLINIC_SETTINGS.defaultSlotDuration));
  const started = useRef(false);
  // The values the form started from (then the last saved ones): a save writes only what differs.
  const startValues = useRef<Values>(values);

  useEffect(() => {
    if (loading || started.current) return;
    started.current = true;
    const loaded: Values = {
      schedulingMode: settings.schedulingMode,
      walkInMode: settings.walkInMode,
      conflictStrictness: settings.conflictStrictness,
      defaultSlotDuration: settings.defaultSlotDuration,
      workWeekStart: settings.workWeekStart,
      workingDays: [...(settings.workingDays ?? [])],
    };
    startValues.current = loaded;
    setValues(loaded);
    setSlotText(String(settings.defaultSlotDuration));
  }, [loading, settings]);

  const valid = slotDurationValid(slotText);
  const submit = async (e: FormEvent) => {
    e.preventDefault();
    if (!valid || !db) return;
    const submitted: Values = { ...values, defaultSlotDuration: Number(slotText) };
    try {
      await saveClinicSettings(db, getClinicId(), editedValues(startValues.current, submitted));
      startValues.current = submitted;
      toast.success(t('settings.scheduling.saved'));
    } catch (err) {
      reportWriteFailure('clinic settings save failed', err);
    }
  };

  return (
    <form className="flex max-w-2xl flex-col gap-4" onSubmit={(e) => void submit(e)} noValidate data-testid="scheduling-tab">
      <h2 className="text-lg font-semibold">{t('settings.scheduling.title')}</h2>
      <FormSection label={t('settings.scheduling.mode')} htmlFor="settings-mode">
        <select
          id="settings-mode"
          className={INPUT_CLASS}
          data-testid="settings-scheduling-mode"
          value={values.schedulingMode}
          onChange={(e) => setValues({ ...values, schedulingMode: e.target.value as Values['schedulingMode'] })}
        >
          {SCHEDULING_MODES.map((m) => (
            <option key={m} value={m}>
              {t(SCHEDULING_MODE_KEYS[m])}
            </option>
          ))}
        </select>
      </FormSection>
      <FormSection label={t('settings.scheduling.walkInMode')} htmlFor="settings-walkin">
        <select
          id="settings-walkin"
          className={INPUT_CLASS}
          value={values.walkInMode}
          onChange={(e) => setValues({ ...values, walkInMode: e.target.value as Values['walkInMode'] })}
        >
          {WALK_IN_MODES.map((m) => (
            <option key={m} value={m}>
              {t(WALK_IN_MODE_KEYS[m])}
            </option>
          ))}
        </select>
      </FormSection>
      <FormSection label={t('settings.scheduling.conflictStrictness')} htmlFor="settings-strictness">
        <select
          id="settings-strictness"
          className={INPUT_CLASS}
          data-testid="settings-strictness"
          value={values.conflictStrictness}
          onChange={(e) => setValues({ ...values, conflictStrictness: e.target.value as Values['conflictStrictness'] })}
        >
          {CONFLICT_STRICTNESS.map((s) => (
            <option key={s} value={s}>
              {t(`settings.conflictStrictness.${s}`)} — {t(`settings.conflictStrictness.${s}Desc`)}
            </option>
          ))}
        </select>
      </FormSection>
      <FormSection label={t('settings.scheduling.slotDuration')} htmlFor="settings-slot">
        <div className="flex flex-wrap items-center gap-2">
          {QUICK_SLOTS.map((m) => (
            <Button key={m} variant={slotText === String(m) ? 'primary' : 'outline'} size="sm" onClick={() => setSlotText(String(m))}>
              <FormattedNumber value={m} />
            </Button>
          ))}
          <NumericInput
            id="settings-slot"
            className="max-w-24"
            data-testid="settings-slot"
            aria-invalid={!valid || undefined}
            value={slotText}
            onValueChange={(text) => setSlotText(text.replace(/[^0-9]/g, ''))}
          />
        </div>
      </FormSection>
      <FormSection label={t('settings.scheduling.workWeekStart')} htmlFor="settings-week-start">
        <select
          id="settings-week-start"
          className={INPUT_CLASS}
          value={values.workWeekStart}
          onChange={(e) => setValues({ ...values, workWeekStart: Number(e.target.value) })}
        >
          {DAY_KEYS.map((key, day) => (
            <option key={key} value={day}>
              {t(key)}
            </option>
          ))}
        </select>
      </FormSection>
      <FormSection label={t('settings.scheduling.workingDays')}>
        <div className="flex flex-wrap gap-2">
          {DAY_KEYS.map((key, day) => (
            <Button
              key={key}
              size="sm"
              variant={values.workingDays.includes(day) ? 'primary' : 'outline'}
              aria-pressed={values.workingDays.includes(day)}
              onClick={() => setValues({ ...values, workingDays: toggleWorkingDay(values.workingDays, day) })}
            >
              {t(key)}
            </Button>
          ))}
        </div>
      </FormSection>
      <div>
        <Button type="submit" disabled={!valid} data-testid="settings-save">
          {t('settings.scheduling.save')}
        </Button>
      </div>
    </form>
  );
}
