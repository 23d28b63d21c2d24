/**
 * A doctor's working week as the schedule editor holds it: seven days (0 = Sunday) with their
 * sessions on the 24-hour local clock ("HH:MM"), the default week a new schedule starts from, the
 * checks a week passes before it is saved, and how many appointment slots a day's sessions hold.
 */

import type { ScheduleSession } from '../../db';

/** The schedule editor's day names, Arabic whatever the UI language (index 0 = Sunday). */
export const SCHEDULE_DAY_NAMES = ['الأحد', 'الاثنين', 'الثلاثاء', 'الأربعاء', 'الخميس', 'الجمعة', 'السبت'] as const;

export interface ScheduleDay {
  dayOfWeek: number;
  isWorkingDay: boolean;
  sessions: ScheduleSession[];
}

/** The two sessions of a default working day (their names are fixed Arabic texts). */
export function defaultSessions(): ScheduleSession[] {
  return [
    { sessionName: 'صباحي', startTime: '09:00', endTime: '13:00' },
    { sessionName: 'مسائي', startTime: '17:00', endTime: '21:00' },
  ];
}

/** A session the user adds: no name yet, the morning hours. */
export function newSession(): ScheduleSession {
  return { sessionName: '', startTime: '09:00', endTime: '13:00' };
}

/** Sunday to Thursday with the two default sessions; Friday and Saturday off. */
export function defaultWeek(): ScheduleDay[] {
  return Array.from({ length: 7 }, (_, dayOfWeek) => {
    const isWorkingDay = dayOfWeek <= 4;
    return { dayOfWeek, isWorkingDay, sessions: isWorkingDay ? defaultSessions() : [] };
  });
}

/** "HH:MM" as minutes since midnight (hours x 60 + minutes); NaN when the text is not a time. */
export function clockMinutes(text: string): number {
  const match = /^(\d{1,2}):(\d{2})$/.exec(text ?? '');
  if (!match) return Number.NaN;
  return Number(match[1]) * 60 + Number(match[2]);
}

/**
 * The messages that keep one day from being saved: a session whose end is not after its start,
 * and each pair of sessions that overlap (strictly: a session ending at 13:00 and one starting at
 * 13:00 do not). An empty list means the day is fine.
 */
export function validateDaySchedule(day: ScheduleDay): string[] {
  const name = SCHEDULE_DAY_NAMES[day.dayOfWeek] ?? String(day.dayOfWeek);
  const messages: string[] = [];
  const spans = day.sessions.map((s) => ({ start: clockMinutes(s.startTime), end: clockMinutes(s.endTime) }));
  day.sessions.forEach((session, i) => {
    const { start, end } = spans[i];
    // A time that cannot be read counts as a session that does not end after it starts.
    if (!(end > start)) messages.push(`${name}: ${session.sessionName} - end <= start`);
  });
  for (let i = 0; i < spans.length; i++) {
    for (let j = i + 1; j < spans.length; j++) {
      const a = spans[i];
      const b = spans[j];
      if (a.start < b.end && b.start < a.end) messages.push(`${name}: overlap`);
    }
  }
  return messages;
}

/** Every message of the week, day by day. */
export function validateWeek(week: readonly ScheduleDay[]): string[] {
  return week.flatMap((day) => validateDaySchedule(day));
}

/**
 * Appointment slots in a day's sessions: the session lengths in minutes (positive ones only)
 * summed, divided by the slot length and rounded down.
 */
export function countScheduleSlots(sessions: readonly ScheduleSession[] | undefined, slotMinutes: number): number {
  if (!sessions || !(slotMinutes > 0)) return 0;
  let minutes = 0;
  for (const s of sessions) {
    const length = clockMinutes(s.endTime) - clockMinutes(s.startTime);
    if (length > 0) minutes += length;
  }
  return Math.floor(minutes / slotMinutes);
}

/** Switching a day on gives it the two default sessions; switching it off clears them. */
export function withWorkingDay(day: ScheduleDay, isWorkingDay: boolean): ScheduleDay {
  return { ...day, isWorkingDay, sessions: isWorkingDay ? defaultSessions() : [] };
}
