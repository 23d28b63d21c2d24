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
