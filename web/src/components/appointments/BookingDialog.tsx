/**
 * The booking dialog: a new appointment (empty, or prefilled from a calendar selection or a
 * patient) or an edit. The patient is found by search or created on the spot, the doctor's active
 * types are offered once a doctor is chosen (a type can be added inline), and the end time and fee
 * follow the start when the user changes the date, the start time or the type. Before saving, the
 * doctor's overlapping appointments are looked up and the clinic's strictness decides: saved,
 * confirmed first, or refused with the conflicting times.
 */

import { useMemo, useState, type FormEvent, type KeyboardEvent } from 'react';
import { useTranslation } from 'react-i18next';
import { useDatabase } from '../../lib/dbContext';
import { Button } from '../common/Button';
import { TimeField } from '../common/TimeField';
import { FormSection, INPUT_CLASS, TEXTAREA_CLASS } from '../patients/FormSection';
import { Confirm, Modal } from '../patients/Modal';
import { NumericInput } from '../patients/NumericInput';
import type { AppointmentDoc, AppointmentTypeDoc, DoctorDoc, PaymentStatus } from '../../db';
import { createAppointmentType, DEFAULT_APPOINTMENT_COLOR, useDoctorAppointmentTypes } from '../../lib/appointments/appointmentTypes';
import {
  atLocal,
  bookingErrors,
  checkBookingConflicts,
  initialBookingForm,
  followStart,
  saveBooking,
  type BookingField,
  type BookingForm,
  type BookingPrefill,
} from '../../lib/appointments/booking';
import { reportWriteFailure } from '../../lib/appointments/writeFailure';
import { getClinicId } from '../../lib/identity/clinicId';
import { errorMessage } from '../../lib/log';
import { readClinicSettings, useClinicSettings } from '../../lib/schedule/clinicSettings';
import { SCHEDULING_MODE_KEYS } from '../schedule/ClinicSettingsForm';
import { ConflictTimes } from './ConflictTimes';
import { bookingHoursIssues, type HoursIssue } from '../../lib/appointments/bookingHours';
import { PatientPicker } from './PatientPicker';
import { RecurrencePicker } from './RecurrencePicker';

export interface BookingDialogProps {
  editing: AppointmentDoc | null;
  prefill: BookingPrefill | null;
  doctors: readonly DoctorDoc[];
  onClose: () => void;
}

const PAYMENT_STATUSES: PaymentStatus[] = ['pending', 'paid', 'partial', 'waived'];

type Check =
  | { kind: 'idle' }
  | { kind: 'checking' }
  | { kind: 'blocked'; conflicts: AppointmentDoc[]; hours: HoursIssue[] }
  | { kind: 'confirm'; conflicts: AppointmentDoc[]; hours: HoursIssue[] }
  | { kind: 'failed' };

function InlineTypeForm({ doctorId, onCreated, onCancel }: { doctorId: string; onCreated: (type: AppointmentTypeDoc) => void; onCancel: () => void }) {
  const { t } = useTranslation();
  const { db } = useDatabase();
  const [name, setName] = useState('');
  const [duration, setDuration] = useState('30');
  const add = async () => {
    if (!db || name.trim() === '') return;
    const minutes = /^\d+$/.test(duration) && Number(duration) > 0 ? Number(duration) : 30;
    try {
      const type = await createAppointmentType(db, {
        doctorId,
        clinicId: getClinicId(),
        name: name.trim(),
        durationMinutes: minutes,
        defaultPaymentAmount: 0,
        color: DEFAULT_APPOINTMENT_COLOR,
        isActive: true,
      });
      onCreated(type);
    } catch (err) {
      console.warn('[Morvid]', { context: 'booking', action: 'inline-type-create-failed', error: errorMessage(err) });
    }
  };
  // Enter in this small form adds the type: it sits inside the booking form, whose submit it must not reach.
  const addOnEnter = (e: KeyboardEvent<HTMLInputElement>) => {
    if (e.key !== 'Enter') return;
    e.preventDefault();
    void add();
  };
  return (
    <div className="flex flex-wrap items-end gap-2 rounded-md border border-border p-2" data-testid="inline-type-form">
      <FormSection label={t('doctor.typeName')} htmlFor="inline-type-name" required className="flex-1">
        <input id="inline-type-name" className={INPUT_CLASS} data-testid="inline-type-name" value={name} onChange={(e) => setName(e.target.value)} onKeyDown={addOnEnter} />
      </FormSection>
      <FormSection label={t('doctor.duration')} htmlFor="inline-type-duration" className="w-28">
        <NumericInput id="inline-type-duration" value={duration} onValueChange={(text) => setDuration(text.replace(/[^0-9]/g, ''))} onKeyDown={addOnEnter} />
      </FormSection>
      <Button size="sm" data-testid="inline-type-add" disabled={name.trim() === ''} onClick={() => void add()}>
        {t('actions.add')}
      </Button>
      <Button size="sm" variant="outline" onClick={onCancel}>
        {t('actions.cancel')}
      </Button>
    </div>
  );
}

/** Why the time itself is asked about: in the past, the doctor's day off, outside the sessions. */
function HoursIssues({ issues, blocked = false }: { issues: readonly HoursIssue[]; blocked?: boolean }) {
  const { t } = useTranslation();
  if (issues.length === 0) return null;
  return (
    <div className="mt-2 text-sm" data-testid="booking-hours-issues">
      {blocked ? <p className="font-medium">{t('booking.hoursBlocked')}</p> : null}
      <ul className="list-inside list-disc">
        {issues.map((issue) => (
          <li key={issue} data-testid={`booking-hours-${issue}`}>
            {t(`booking.hours.${issue}`)}
          </li>
        ))}
      </ul>
    </div>
  );
}

export function BookingDialog({ editing, prefill, doctors, onClose }: BookingDialogProps) {
  const { t } = useTranslation();
  const { db, clinicId } = useDatabase();
  const { settings } = useClinicSettings(clinicId);
  // The values the form opened with: an edit writes only what differs from them.
  const [startForm] = useState<BookingForm>(() => initialBookingForm(editing, prefill, doctors));
  const [form, setForm] = useState<BookingForm>(startForm);
  const [errors, setErrors] = useState<BookingField[]>([]);
  const [check, setCheck] = useState<Check>({ kind: 'idle' });
  const [typeFormOpen, setTypeFormOpen] = useState(false);
  const { types } = useDoctorAppointmentTypes(form.doctorId);
  const typeOf = (id: string) => types.find((ty) => ty.id === id);

  // A field given a value no longer shows its "required" message.
  const clearErrorsOf = (patch: Partial<BookingForm>) => setErrors((prev) => (prev.some((f) => f in patch) ? prev.filter((f) => !(f in patch)) : prev));
  const set = (patch: Partial<BookingForm>) => {
    setForm((f) => ({ ...f, ...patch }));
    clearErrorsOf(patch);
    setCheck({ kind: 'idle' });
  };
  /** A change the end time and the fee follow: date, start time or type. */
  const setFollowing = (patch: Partial<BookingForm>, type = typeOf(patch.appointmentTypeId ?? form.appointmentTypeId)) => {
    setForm((f) => followStart({ ...f, ...patch }, type, settings.defaultSlotDuration));
    clearErrorsOf(patch);
    setCheck({ kind: 'idle' });
  };

  const start = useMemo(() => atLocal(form.date, form.startTime || '00:00'), [form.date, form.startTime]);
  const error = (field: BookingField) => (errors.includes(field) ? t(field === 'endTime' ? 'booking.endBeforeStart' : 'validation.required') : null);

  // The dialog closes once the booking is stored; a failed save keeps it open with what was typed.
  const commit = async () => {
    if (!db) return;
    setCheck({ kind: 'checking' });
    try {
      await saveBooking(db, form, editing, { clinicId: getClinicId(), schedulingMode: settings.schedulingMode, strictness: settings.conflictStrictness }, startForm);
    } catch (err) {
      setCheck({ kind: 'idle' });
      reportWriteFailure('appointment booking save failed', err);
      return;
    }
    onClose();
  };

  const submit = async (e: FormEvent) => {
    e.preventDefault();
    if (!db || check.kind === 'checking') return;
    const found = bookingErrors(form);
    if (!form.isWalkIn && form.startTime && form.endTime && atLocal(form.date, form.endTime) <= atLocal(form.date, form.startTime)) found.push('endTime');
    setErrors(found);
    if (found.length > 0) return;
    setCheck({ kind: 'checking' });
    // The strictness in force when the booking is made (read afresh: the live copy may not have arrived yet).
    const strictness = await readClinicSettings(db, clinicId ?? '').then(
      (read) => read.conflictStrictness,
      () => settings.conflictStrictness,
    );
    const outcome = await checkBookingConflicts(db, form, editing, strictness);
    // Past, day off or outside the sessions: under the same strictness as an overlap.
    const hours = strictness === 'none' ? [] : await bookingHoursIssues(db, form, editing).catch(() => [] as HoursIssue[]);
    if (outcome.kind === 'failed') setCheck({ kind: 'failed' });
    else if (outcome.kind === 'blocked' || (strictness === 'strict' && hours.length > 0))
      setCheck({ kind: 'blocked', conflicts: outcome.kind === 'clear' ? [] : outcome.conflicts, hours: strictness === 'strict' ? hours : [] });
    else if (outcome.kind === 'confirm' || hours.length > 0) setCheck({ kind: 'confirm', conflicts: outcome.kind === 'clear' ? [] : outcome.conflicts, hours });
    else await commit();
  };

  const dateOfForm = atLocal(form.date);
  return (
    <Modal
      open
      onOpenChange={(open) => !open && onClose()}
      guard={JSON.stringify(form) !== JSON.stringify(startForm)}
      title={t(editing ? 'booking.editAppointment' : 'booking.newAppointment')}
      testId="booking-dialog"
      wide
    >
      <form className="flex flex-col gap-4" onSubmit={(e) => void submit(e)} noValidate>
        <FormSection label={t('booking.patient')} required error={error('patientId')}>
          <PatientPicker patientId={form.patientId} onPick={(patientId) => set({ patientId })} />
        </FormSection>
        {doctors.length > 1 ? (
          <FormSection label={t('booking.doctor')} htmlFor="booking-doctor" required error={error('doctorId')}>
            <select
              id="booking-doctor"
              className={INPUT_CLASS}
              data-testid="booking-doctor"
              value={form.doctorId}
              onChange={(e) => {
                // Another doctor's types do not apply: the type is cleared.
                setTypeFormOpen(false);
                set({ doctorId: e.target.value, appointmentTypeId: '' });
              }}
            >
              <option value="">{t('booking.chooseDoctor')}</option>
              {doctors.map((d) => (
                <option key={d.id} value={d.id}>
                  {d.fullName}
                </option>
              ))}
            </select>
          </FormSection>
        ) : error('doctorId') ? (
          <p role="alert" className="text-sm text-destructive">
            {error('doctorId')}
          </p>
        ) : null}
        {form.doctorId ? (
          <FormSection label={t('booking.type')} htmlFor="booking-type">
            {types.length === 0 && !typeFormOpen ? (
              <div className="flex items-center justify-between gap-2 text-sm">
                <span className="text-muted-foreground">{t('booking.noTypesForDoctor')}</span>
                <Button variant="outline" size="sm" data-testid="booking-create-type" onClick={() => setTypeFormOpen(true)}>
                  {t('booking.createNewType')}
                </Button>
              </div>
            ) : typeFormOpen ? (
              <InlineTypeForm
                doctorId={form.doctorId}
                onCancel={() => setTypeFormOpen(false)}
                onCreated={(type) => {
                  setTypeFormOpen(false);
                  // The new type is not in the live list yet: the end follows the created type itself.
                  setFollowing({ appointmentTypeId: type.id }, type);
                }}
              />
            ) : (
              <select
                id="booking-type"
                className={INPUT_CLASS}
                data-testid="booking-type"
                value={form.appointmentTypeId}
                onChange={(e) => setFollowing({ appointmentTypeId: e.target.value })}
              >
                <option value="">{t('booking.noType')}</option>
                {types.map((ty) => (
                  <option key={ty.id} value={ty.id} style={{ color: ty.color ?? DEFAULT_APPOINTMENT_COLOR }}>
                    ● {ty.name} ({ty.durationMinutes} {t('booking.minutes')})
                  </option>
                ))}
              </select>
            )}
          </FormSection>
        ) : null}
        <div className="grid grid-cols-3 gap-3">
          <FormSection label={t('booking.date')} htmlFor="booking-date" required error={error('date')}>
            <input id="booking-date" type="date" dir="ltr" className={INPUT_CLASS} data-testid="booking-date" value={form.date} onChange={(e) => setFollowing({ date: e.target.value })} />
          </FormSection>
          {!form.isWalkIn ? (
            <>
              <FormSection label={t('booking.startTime')} htmlFor="booking-start" required error={error('startTime')}>
                <TimeField
                  id="booking-start"
                  className={INPUT_CLASS}
                  data-testid="booking-start"
                  value={form.startTime}
                  onValueChange={(startTime) => setFollowing({ startTime })}
                />
              </FormSection>
              <FormSection label={t('booking.endTime')} htmlFor="booking-end" error={error('endTime')}>
                <TimeField id="booking-end" className={INPUT_CLASS} data-testid="booking-end" value={form.endTime} onValueChange={(endTime) => set({ endTime })} />
              </FormSection>
            </>
          ) : null}
        </div>
        <label className="flex items-center gap-2 text-sm">
          <input type="checkbox" checked={form.isWalkIn} data-testid="booking-walkin" onChange={(e) => set({ isWalkIn: e.target.checked })} />
          {t('booking.walkIn')}
        </label>
        <p className="text-sm text-muted-foreground" data-testid="booking-mode">
          {t('booking.schedulingMode')}: {t(SCHEDULING_MODE_KEYS[settings.schedulingMode] ?? 'booking.modeSlot')}
        </p>
        <div className="grid grid-cols-2 gap-3">
          <FormSection label={t('booking.paymentAmount')} htmlFor="booking-amount">
            <NumericInput id="booking-amount" data-testid="booking-amount" value={form.paymentAmount} onValueChange={(paymentAmount) => set({ paymentAmount })} />
          </FormSection>
          <FormSection label={t('booking.paymentStatus')} htmlFor="booking-payment-status">
            <select
              id="booking-payment-status"
              className={INPUT_CLASS}
              value={form.paymentStatus}
              onChange={(e) => set({ paymentStatus: e.target.value as PaymentStatus })}
            >
              {PAYMENT_STATUSES.map((s) => (
                <option key={s} value={s}>
                  {t(`payment.${s}`)}
                </option>
              ))}
            </select>
          </FormSection>
        </div>
        <FormSection label={t('booking.notes')} htmlFor="booking-notes">
          <textarea id="booking-notes" rows={2} className={TEXTAREA_CLASS} value={form.notes} onChange={(e) => set({ notes: e.target.value })} />
        </FormSection>
        {!editing && !form.isWalkIn ? (
          <RecurrencePicker enabled={form.recurring} frequency={form.frequency} count={form.occurrenceCount} start={start} onChange={set} />
        ) : null}
        {check.kind === 'blocked' ? (
          <div role="alert" className="rounded-md border border-destructive p-3 text-sm text-destructive" data-testid="booking-conflict-blocked">
            {check.conflicts.length > 0 ? (
              <>
                <p className="font-medium">{t('booking.conflictBlocked')}</p>
                <ConflictTimes conflicts={check.conflicts} day={dateOfForm} />
              </>
            ) : null}
            <HoursIssues issues={check.hours} blocked />
          </div>
        ) : null}
        {check.kind === 'failed' ? (
          <p role="alert" className="text-sm text-destructive" data-testid="booking-conflict-failed">
            {t('booking.conflictCheckFailed')}
          </p>
        ) : null}
        <div className="flex justify-end gap-2">
          <Button variant="outline" onClick={onClose}>
            {t('actions.cancel')}
          </Button>
          <Button type="submit" disabled={check.kind === 'checking'} data-testid="booking-submit">
            {t(check.kind === 'checking' ? 'booking.saving' : editing ? 'actions.save' : 'booking.book')}
          </Button>
        </div>
      </form>
      <Confirm
        open={check.kind === 'confirm'}
        title={t(check.kind === 'confirm' && check.conflicts.length === 0 ? 'booking.hoursWarningTitle' : 'booking.conflictWarningTitle')}
        body={t(check.kind === 'confirm' && check.conflicts.length === 0 ? 'booking.hoursWarningDesc' : 'booking.conflictWarningDesc')}
        cancelLabel={t('actions.cancel')}
        confirmLabel={t('booking.proceedAnyway')}
        destructive={false}
        testId="booking-conflict-confirm"
        onCancel={() => setCheck({ kind: 'idle' })}
        onConfirm={() => void commit()}
      >
        {check.kind === 'confirm' ? (
          <>
            {check.conflicts.length > 0 ? <ConflictTimes conflicts={check.conflicts} day={dateOfForm} /> : null}
            <HoursIssues issues={check.hours} />
          </>
        ) : null}
      </Confirm>
    </Modal>
  );
}
