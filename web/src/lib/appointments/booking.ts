/**
 * The booking form's rules: its starting values (an edited appointment, a selected calendar
 * range, or empty), how the end time and the fee follow the start, the times an appointment is
 * saved with, and the conflict check before saving.
 *
 * The end time and the fee follow the start only when the user changes the date, the start time or
 * the type: opening the form on a stored appointment shows its stored end and fee unchanged.
 */

import type {
  AppointmentDoc,
  AppointmentTypeDoc,
  ClinicDatabase,
  ConflictStrictness,
  DoctorDoc,
  PaymentStatus,
  RecurrenceRule,
  SchedulingMode,
} from '../../db';
import { moneyField, toAsciiDigits } from '../normalize';
import { localDayStart, nextQueuePosition } from '../walkin/walkin';
import { createAppointment, evaluateConflicts, findConflictingAppointments, updateAppointment, type NewAppointmentFields } from './appointmentOps';
import { clampOccurrenceCount, DEFAULT_OCCURRENCE_COUNT, recurrenceDates, buildRecurrenceOccurrences } from './recurrence';

export interface BookingForm {
  patientId: string;
  doctorId: string;
  appointmentTypeId: string;
  /** "YYYY-MM-DD" of a date input. */
  date: string;
  /** "HH:MM" of time inputs; empty when not given. */
  startTime: string;
  endTime: string;
  isWalkIn: boolean;
  paymentAmount: string;
  paymentStatus: PaymentStatus;
  notes: string;
  recurring: boolean;
  frequency: RecurrenceRule;
  occurrenceCount: string;
}

const pad = (n: number) => String(n).padStart(2, '0');

export function dateInputValue(ms: number): string {
  const d = new Date(ms);
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
}

export function clockText(ms: number): string {
  const d = new Date(ms);
  return `${pad(d.getHours())}:${pad(d.getMinutes())}`;
}

/** The local time of a date input's day at a time input's clock ("00:00" when no clock); NaN when unreadable. */
export function atLocal(date: string, clock = '00:00'): number {
  const dm = /^(\d{4})-(\d{2})-(\d{2})$/.exec(date);
  const cm = /^(\d{1,2}):(\d{2})$/.exec(clock);
  if (!dm || !cm) return Number.NaN;
  return new Date(Number(dm[1]), Number(dm[2]) - 1, Number(dm[3]), Number(cm[1]), Number(cm[2])).getTime();
}

export interface BookingPrefill {
  start?: number;
  end?: number;
  patientId?: string;
  /** A whole day was selected (month view): the date only, no times. */
  dateOnly?: boolean;
}

export function initialBookingForm(
  editing: AppointmentDoc | null,
  prefill: BookingPrefill | null,
  doctors: readonly DoctorDoc[],
  now = Date.now(),
): BookingForm {
  const base: BookingForm = {
    patientId: '',
    doctorId: doctors.length === 1 ? doctors[0].id : '',
    appointmentTypeId: '',
    date: dateInputValue(now),
    startTime: '',
    endTime: '',
    isWalkIn: false,
    paymentAmount: '',
    paymentStatus: 'pending',
    notes: '',
    recurring: false,
    frequency: 'weekly',
    occurrenceCount: String(DEFAULT_OCCURRENCE_COUNT),
  };
  if (editing) {
    return {
      ...base,
      patientId: editing.patientId ?? '',
      doctorId: editing.doctorId,
      appointmentTypeId: editing.appointmentTypeId ?? '',
      date: dateInputValue(editing.startTime),
      startTime: editing.isWalkIn ? '' : clockText(editing.startTime),
      endTime: typeof editing.endTime === 'number' ? clockText(editing.endTime) : '',
      isWalkIn: editing.isWalkIn,
      paymentAmount: typeof editing.paymentAmount === 'number' ? String(editing.paymentAmount) : '',
      paymentStatus: editing.paymentStatus,
      notes: editing.notes ?? '',
    };
  }
  if (prefill) {
    return {
      ...base,
      patientId: prefill.patientId ?? '',
      date: typeof prefill.start === 'number' ? dateInputValue(prefill.start) : base.date,
      startTime: typeof prefill.start === 'number' && !prefill.dateOnly ? clockText(prefill.start) : '',
      endTime: typeof prefill.end === 'number' && !prefill.dateOnly ? clockText(prefill.end) : '',
    };
  }
  return base;
}

/**
 * After the user changed the date, the start time or the type: the end is the start plus the
 * type's length (the clinic's slot length without a type), and a type with a fee sets the amount.
 * Nothing moves while the date or the start time is empty.
 */
export function followStart(form: BookingForm, type: AppointmentTypeDoc | undefined, defaultSlotMinutes: number): BookingForm {
  if (!form.date || !form.startTime) return form;
  const start = atLocal(form.date, form.startTime);
  if (Number.isNaN(start)) return form;
  const minutes = type ? type.durationMinutes : defaultSlotMinutes;
  const next = { ...form, endTime: clockText(start + minutes * 60_000) };
  if (type && (type.defaultPaymentAmount ?? 0) !== 0) next.paymentAmount = String(type.defaultPaymentAmount);
  return next;
}

export type BookingField = 'patientId' | 'doctorId' | 'date' | 'startTime' | 'endTime';

/** The fields that keep the form from being submitted (each shows "validation.required"). */
export function bookingErrors(form: BookingForm): BookingField[] {
  const errors: BookingField[] = [];
  if (!form.patientId) errors.push('patientId');
  if (!form.doctorId) errors.push('doctorId');
  if (!form.date || Number.isNaN(atLocal(form.date))) errors.push('date');
  if (!form.isWalkIn && (!form.startTime || Number.isNaN(atLocal(form.date || '1970-01-01', form.startTime)))) errors.push('startTime');
  return errors;
}

export interface BookingTimes {
  startTime: number;
  endTime: number | null;
  duration: number | null;
}

/** A walk-in starts at local midnight with no end; otherwise the date at the two clocks. */
export function bookingTimes(form: BookingForm): BookingTimes {
  if (form.isWalkIn) return { startTime: atLocal(form.date), endTime: null, duration: null };
  const startTime = atLocal(form.date, form.startTime);
  if (!form.endTime) return { startTime, endTime: null, duration: null };
  const endTime = atLocal(form.date, form.endTime);
  return { startTime, endTime, duration: Math.round((endTime - startTime) / 60_000) };
}

/** The amount typed: Arabic-Indic digits accepted, whole units, null when empty. */
export function bookingAmount(form: BookingForm): number | null {
  return moneyField(toAsciiDigits(form.paymentAmount).trim());
}

export interface BookingContext {
  clinicId: string;
  schedulingMode: SchedulingMode;
  strictness: ConflictStrictness;
}

export type ConflictOutcome =
  | { kind: 'clear' }
  | { kind: 'blocked'; conflicts: AppointmentDoc[] }
  | { kind: 'confirm'; conflicts: AppointmentDoc[] }
  | { kind: 'failed'; error: unknown };

/** The start and end of every appointment a submission would write (a series' further ones too). */
export function plannedSlots(form: BookingForm, editing: AppointmentDoc | null): { start: number; end: number }[] {
  const times = bookingTimes(form);
  if (form.isWalkIn || times.endTime === null) return [];
  const length = times.endTime - times.startTime;
  const series = !editing && form.recurring ? recurrenceDates(form.frequency, times.startTime, clampOccurrenceCount(form.occurrenceCount)) : [times.startTime];
  return series.map((start) => ({ start, end: start + length }));
}

/**
 * The conflict check of a submission. Only timed, scheduled appointments are checked. Under
 * "strict" every appointment of a series is checked (a series must not be booked over others);
 * otherwise the first one.
 */
export async function checkBookingConflicts(
  db: ClinicDatabase,
  form: BookingForm,
  editing: AppointmentDoc | null,
  strictness: ConflictStrictness,
): Promise<ConflictOutcome> {
  const slots = plannedSlots(form, editing);
  if (slots.length === 0) return { kind: 'clear' };
  const checked = strictness === 'strict' ? slots : slots.slice(0, 1);
  try {
    const conflicts: AppointmentDoc[] = [];
    for (const slot of checked) {
      if (!(slot.end > slot.start)) continue;
      conflicts.push(...(await findConflictingAppointments(db, form.doctorId, slot.start, slot.end, editing?.id)));
    }
    const verdict = evaluateConflicts(conflicts, strictness);
    if (!verdict.allowed) return { kind: 'blocked', conflicts: verdict.warnings };
    if (verdict.warnings.length > 0) return { kind: 'confirm', conflicts: verdict.warnings };
    return { kind: 'clear' };
  } catch (error) {
    console.warn('[Morvid]', { context: 'booking', action: 'conflict-check-failed', error: error instanceof Error ? error.message : String(error) });
    return { kind: 'failed', error };
  }
}

const TIME_FIELDS = ['date', 'startTime', 'endTime', 'isWalkIn'] as const;

/**
 * The patch of an edit: only what the person changed in the form (against the values it opened
 * with), so a field changed meanwhile on another computer is never written back.
 *
 * A walk-in keeps its moment of arrival and its number: its start moves only when its date is
 * changed (to the same clock on the new day, with the next number of that day). Ticking walk-in
 * on a booked appointment puts it in its day's queue (next number, waiting, checked in) at its
 * booked time; unticking it takes it out of the queue.
 */
export async function bookingEditPatch(
  db: ClinicDatabase,
  start: BookingForm,
  form: BookingForm,
  editing: AppointmentDoc,
): Promise<Partial<NewAppointmentFields>> {
  const patch: Partial<NewAppointmentFields> = {};
  if (form.patientId !== start.patientId) patch.patientId = form.patientId || null;
  if (form.doctorId !== start.doctorId) patch.doctorId = form.doctorId;
  if (form.appointmentTypeId !== start.appointmentTypeId) patch.appointmentTypeId = form.appointmentTypeId;
  if (bookingAmount(form) !== bookingAmount(start)) patch.paymentAmount = bookingAmount(form);
  if (form.paymentStatus !== start.paymentStatus) patch.paymentStatus = form.paymentStatus;
  if (form.notes !== start.notes) patch.notes = form.notes;
  if (TIME_FIELDS.every((f) => form[f] === start[f])) return patch;

  const clock = clockText(editing.startTime);
  if (form.isWalkIn) {
    const startTime = form.isWalkIn === start.isWalkIn ? atLocal(form.date, clock) : atLocal(form.date, form.startTime || clock);
    const dayChanged = localDayStart(startTime) !== localDayStart(editing.startTime);
    if (startTime !== editing.startTime) patch.startTime = startTime;
    if (!start.isWalkIn) {
      Object.assign(patch, { isWalkIn: true, endTime: null, duration: null, walkinStatus: editing.walkinStatus ?? 'waiting' });
      if (editing.status === 'booked') patch.status = 'checked_in';
    }
    if (!start.isWalkIn || dayChanged || !editing.queuePosition) patch.queuePosition = await nextQueuePosition(db, startTime);
    return patch;
  }
  const times = bookingTimes(form);
  Object.assign(patch, times);
  if (start.isWalkIn) Object.assign(patch, { isWalkIn: false, walkinStatus: null, queuePosition: null });
  return patch;
}

/**
 * Saves a submitted form: an edit patches what was changed (see bookingEditPatch); a new
 * appointment is created (a walk-in with its queue number for its own day) and, for a series, the
 * further appointments are inserted one by one after it. A failure inside a series stops it; those
 * inserted stay.
 */
export async function saveBooking(
  db: ClinicDatabase,
  form: BookingForm,
  editing: AppointmentDoc | null,
  ctx: BookingContext,
  start: BookingForm = editing ? initialBookingForm(editing, null, []) : form,
): Promise<AppointmentDoc> {
  if (editing) {
    const patch = await bookingEditPatch(db, start, form, editing);
    return updateAppointment(db, editing.id, patch);
  }
  const times = bookingTimes(form);
  const common = {
    patientId: form.patientId || null,
    doctorId: form.doctorId,
    appointmentTypeId: form.appointmentTypeId,
    startTime: times.startTime,
    endTime: times.endTime,
    duration: times.duration,
    isWalkIn: form.isWalkIn,
    paymentAmount: bookingAmount(form),
    paymentStatus: form.paymentStatus,
    notes: form.notes,
  };
  const recurrence = !form.isWalkIn && form.recurring ? form.frequency : null;
  const first = await createAppointment(db, {
    ...common,
    clinicId: ctx.clinicId,
    schedulingMode: ctx.schedulingMode,
    status: form.isWalkIn ? 'checked_in' : 'booked',
    walkinStatus: form.isWalkIn ? 'waiting' : null,
    queuePosition: form.isWalkIn ? await nextQueuePosition(db, localDayStart(times.startTime)) : null,
    recurrenceRule: recurrence,
    recurrenceParentId: null,
  });
  if (recurrence) {
    for (const occurrence of buildRecurrenceOccurrences(first, recurrence, clampOccurrenceCount(form.occurrenceCount))) {
      await db.appointments.insert(occurrence);
    }
  }
  return first;
}
