/**
 * Whether a booking falls when the doctor can see the patient: not in the past, not on the
 * doctor's day off, not outside that day's sessions. Asked about once before saving (or refused)
 * under the same strictness setting as an overlap. A doctor with no working day set up at all
 * has no hours to fall outside of; an edit that keeps its time, day and doctor is not asked about.
 */

import type { AppointmentDoc, ClinicDatabase, DoctorScheduleDoc } from '../../db';
import { findLive } from '../../db';
import { clockMinutes } from '../schedule/week';
import { sessionsByDoctor, withinSessions } from '../schedule/workingDay';
import { bookingTimes, plannedSlots, type BookingForm } from './booking';

export type HoursIssue = 'past' | 'dayOff' | 'outsideSessions';

const MINUTE_MS = 60_000;

function minutesOfDay(ms: number): number {
  const d = new Date(ms);
  return d.getHours() * 60 + d.getMinutes();
}

/** The issues of a submission's time, in a fixed order; empty when it is fine or not timed. */
export async function bookingHoursIssues(db: ClinicDatabase, form: BookingForm, editing: AppointmentDoc | null, now = Date.now()): Promise<HoursIssue[]> {
  if (form.isWalkIn || !form.startTime) return [];
  const times = bookingTimes(form);
  if (!Number.isFinite(times.startTime)) return [];
  const moved = !editing || editing.startTime !== times.startTime || (editing.endTime ?? null) !== times.endTime || editing.doctorId !== form.doctorId;
  if (!moved) return [];
  const issues = new Set<HoursIssue>();
  // The minute under way is not yet the past.
  if (times.startTime < Math.floor(now / MINUTE_MS) * MINUTE_MS) issues.add('past');

  const rows = (await findLive(db.doctorSchedules, { selector: { doctorId: form.doctorId } }).exec()).map((r) => r.toJSON() as DoctorScheduleDoc);
  if (rows.some((r) => r.isWorkingDay)) {
    const planned = plannedSlots(form, editing);
    const slots = planned.length > 0 ? planned : [{ start: times.startTime, end: times.startTime }];
    for (const slot of slots) {
      const sessions = sessionsByDoctor(rows, new Date(slot.start).getDay()).get(form.doctorId) ?? [];
      const from = minutesOfDay(slot.start);
      // A start without an end must fall inside a session, like its first minute.
      const to = from + Math.max(1, Math.round((slot.end - slot.start) / MINUTE_MS));
      const works = sessions.some((s) => clockMinutes(s.endTime) > clockMinutes(s.startTime));
      if (!works) issues.add('dayOff');
      else if (!withinSessions(sessions, from, to)) issues.add('outsideSessions');
    }
  }
  return (['past', 'dayOff', 'outsideSessions'] as const).filter((i) => issues.has(i));
}
