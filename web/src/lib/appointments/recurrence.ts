/**
 * Recurring series on iCalendar (RFC 5545) rules: weekly, every two weeks or monthly from the
 * first appointment's start, COUNT = further appointments + 1 (the first date is the first
 * appointment itself). A monthly series on a day some months lack skips those months, as the
 * standard says. Rules run on the local wall clock: a series at 10:00 stays at 10:00 across a
 * change of daylight-saving time.
 */

import { RRule, type Options } from 'rrule';
import type { AppointmentDoc, RecurrenceRule } from '../../db';
import { toAsciiDigits } from '../normalize';

export const DEFAULT_OCCURRENCE_COUNT = 12;
export const MAX_OCCURRENCE_COUNT = 52;
export const PREVIEW_OCCURRENCES = 5;

/** The occurrence count field: digits only, 1 to 52; anything that is not a number is 1. */
export function clampOccurrenceCount(text: string | number): number {
  const n = typeof text === 'number' ? Math.trunc(text) : parseInt(toAsciiDigits(String(text)).replace(/[^0-9]/g, ''), 10);
  if (!Number.isFinite(n) || Number.isNaN(n)) return 1;
  return Math.min(MAX_OCCURRENCE_COUNT, Math.max(1, n));
}

// The rule library works on "floating" times: the local wall clock written into UTC fields.
function toFloating(ms: number): Date {
  const d = new Date(ms);
  return new Date(Date.UTC(d.getFullYear(), d.getMonth(), d.getDate(), d.getHours(), d.getMinutes(), d.getSeconds()));
}

function fromFloating(d: Date): number {
  return new Date(d.getUTCFullYear(), d.getUTCMonth(), d.getUTCDate(), d.getUTCHours(), d.getUTCMinutes(), d.getUTCSeconds()).getTime();
}

const RULES: Record<RecurrenceRule, Partial<Options>> = {
  weekly: { freq: RRule.WEEKLY },
  biweekly: { freq: RRule.WEEKLY, interval: 2 },
  monthly: { freq: RRule.MONTHLY },
};

/** The rule of a series of `count` further appointments after the one at `start`. */
export function buildRecurrenceRule(rule: RecurrenceRule, start: number, count = DEFAULT_OCCURRENCE_COUNT): RRule {
  return new RRule({ ...RULES[rule], dtstart: toFloating(start), count: clampOccurrenceCount(count) + 1 });
}

/** Every date of the series, the first appointment's included, as local times in ms. */
export function recurrenceDates(rule: RecurrenceRule, start: number, count = DEFAULT_OCCURRENCE_COUNT): number[] {
  return buildRecurrenceRule(rule, start, count).all().map(fromFloating);
}

/** The booking form's preview: the first further dates (at most five) after the booked one. */
export function previewOccurrences(rule: RecurrenceRule, start: number, count: number): number[] {
  return recurrenceDates(rule, start, count).slice(1, 1 + Math.min(clampOccurrenceCount(count), PREVIEW_OCCURRENCES));
}

/**
 * The further appointments of a series whose first appointment is `parent`: same patient, doctor,
 * type, fee and notes, each at its date with the first one's length (no end when the first has
 * none), booked, pointing to the first.
 */
export function buildRecurrenceOccurrences(
  parent: AppointmentDoc,
  rule: RecurrenceRule,
  count = DEFAULT_OCCURRENCE_COUNT,
  now = Date.now(),
): AppointmentDoc[] {
  const length = typeof parent.endTime === 'number' && parent.endTime > parent.startTime ? parent.endTime - parent.startTime : null;
  return recurrenceDates(rule, parent.startTime, count)
    .slice(1)
    .map((startTime) => ({
      id: crypto.randomUUID(),
      clinicId: parent.clinicId,
      patientId: parent.patientId ?? null,
      doctorId: parent.doctorId,
      appointmentTypeId: parent.appointmentTypeId,
      startTime,
      endTime: length === null ? null : startTime + length,
      duration: parent.duration ?? null,
      schedulingMode: parent.schedulingMode,
      status: 'booked',
      walkinStatus: null,
      isWalkIn: false,
      queuePosition: null,
      recurrenceRule: rule,
      recurrenceParentId: parent.id,
      paymentStatus: parent.paymentStatus,
      paymentAmount: parent.paymentAmount ?? null,
      notes: parent.notes ?? '',
      _deleted: false,
      deletedAt: null,
      createdAt: now,
      updatedAt: now,
    }));
}
