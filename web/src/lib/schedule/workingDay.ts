/**
 * Who works on a given day and when: the doctors' schedule rows for that weekday (a working day
 * with at least one session; the last row read counts where a doctor has several), the sessions of
 * one doctor, whether a time falls inside them, and the appointment slots of a day still ahead.
 */

import type { DoctorDoc, DoctorScheduleDoc, ScheduleSession } from '../../db';
import { findLive } from '../../db';
import { useLiveList } from '../appointments/liveQuery';
import { clockMinutes } from './week';

/** Each doctor's sessions on `dayOfWeek` (0 = Sunday), working days only. */
export function sessionsByDoctor(rows: readonly DoctorScheduleDoc[], dayOfWeek: number): Map<string, ScheduleSession[]> {
  const out = new Map<string, ScheduleSession[]>();
  for (const row of rows) {
    if (row.dayOfWeek !== dayOfWeek || !row.isWorkingDay || row._deleted) continue;
    out.set(row.doctorId, row.sessions ?? []);
  }
  return out;
}

/** The doctors among `doctors` with a session on that weekday, in their order. */
export function doctorsWorking(doctors: readonly DoctorDoc[], rows: readonly DoctorScheduleDoc[], dayOfWeek: number): DoctorDoc[] {
  const sessions = sessionsByDoctor(rows, dayOfWeek);
  return doctors.filter((d) => (sessions.get(d.id) ?? []).some((s) => clockMinutes(s.endTime) > clockMinutes(s.startTime)));
}

/** Whether [startMin, endMin) (minutes since midnight) lies wholly inside one of the sessions. */
export function withinSessions(sessions: readonly ScheduleSession[], startMin: number, endMin: number): boolean {
  return sessions.some((s) => {
    const from = clockMinutes(s.startTime);
    const to = clockMinutes(s.endTime);
    return to > from && startMin >= from && endMin <= to;
  });
}

/**
 * The slots of the day's sessions still ahead at `nowMinutes` (minutes since midnight of that day):
 * each session's minutes from now on (all of them before it starts), together cut into slots the
 * way the whole day is counted, so at midnight this is the day's count.
 */
export function slotsAhead(sessions: readonly ScheduleSession[] | undefined, slotMinutes: number, nowMinutes: number): number {
  if (!sessions || !(slotMinutes > 0)) return 0;
  let minutes = 0;
  for (const s of sessions) {
    const from = Math.max(clockMinutes(s.startTime), nowMinutes);
    const to = clockMinutes(s.endTime);
    if (to > from) minutes += to - from;
  }
  return Math.floor(minutes / slotMinutes);
}

/** The live schedule rows of one weekday (all doctors). */
export function useScheduleRowsOfDay(dayOfWeek: number): { rows: DoctorScheduleDoc[]; loading: boolean } {
  const { docs, loading } = useLiveList<DoctorScheduleDoc>(
    (db) => findLive(db.doctorSchedules, { selector: { dayOfWeek, isWorkingDay: true } }),
    `schedules-of-day:${dayOfWeek}`,
    'Failed to load schedules',
  );
  return { rows: docs, loading };
}
