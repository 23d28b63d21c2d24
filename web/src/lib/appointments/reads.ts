/**
 * The appointment queries of the screens, each served by a storage index over startTime: a time
 * window (with or without a doctor), the booked ones of the reminder window, and the walk-ins of
 * one day.
 */

import { findLive, type AppointmentDoc, type ClinicDatabase } from '../../db';

export interface AppointmentWindow {
  /** Inclusive; absent: no lower bound. */
  start?: number;
  /** Exclusive; absent: no upper bound. */
  end?: number;
  doctorId?: string | null;
}

/** The first weekday of the calendar's weeks (0 Sunday … 6 Saturday): Saturday in Arabic. */
export function calendarFirstDay(language: string): number {
  return language === 'ar' ? 6 : 0;
}

function addLocalDays(ms: number, days: number): number {
  const d = new Date(ms);
  return new Date(d.getFullYear(), d.getMonth(), d.getDate() + days).getTime();
}

/**
 * The window the appointments page reads for the calendar's visible range [start, end): the whole
 * weeks (from `firstDay`) that hold it, so that moving among a week's days and switching between
 * its day and week views is drawn from the one read, without waiting for another.
 */
export function readWindow(start: number, end: number, firstDay: number): { start: number; end: number } {
  const from = addLocalDays(start, -((new Date(start).getDay() - firstDay + 7) % 7));
  const last = addLocalDays(end, -1);
  const to = addLocalDays(last, 7 - ((new Date(last).getDay() - firstDay + 7) % 7));
  return { start: from, end: Math.max(to, end) };
}

export function appointmentsQuery(db: ClinicDatabase, { start, end, doctorId }: AppointmentWindow) {
  const startTime: Record<string, number> = {};
  if (typeof start === 'number') startTime.$gte = start;
  if (typeof end === 'number') startTime.$lt = end;
  const selector: Record<string, unknown> = {};
  if (doctorId) selector.doctorId = doctorId;
  if (Object.keys(startTime).length > 0) selector.startTime = startTime;
  return findLive(db.appointments, { selector, sort: [{ startTime: 'asc' }] });
}

/** Live appointments with status "booked" and from <= startTime <= to, in start-time order. */
export async function bookedAppointmentsStartingBetween(db: ClinicDatabase, from: number, to: number): Promise<AppointmentDoc[]> {
  const docs = await findLive(db.appointments, {
    selector: { status: 'booked', startTime: { $gte: from, $lte: to } },
    sort: [{ startTime: 'asc' }],
  }).exec();
  return docs.map((d) => d.toJSON() as AppointmentDoc);
}

/** Every walk-in (any status, cancelled ones too) that starts in [dayStart, dayStart + 24 h). */
export async function walkInsOfDay(db: ClinicDatabase, dayStart: number): Promise<AppointmentDoc[]> {
  const docs = await findLive(db.appointments, {
    selector: { startTime: { $gte: dayStart, $lt: dayStart + 86_400_000 }, isWalkIn: true },
    sort: [{ startTime: 'asc' }],
  }).exec();
  return docs.map((d) => d.toJSON() as AppointmentDoc);
}
