/**
 * The dashboard's figures, all live: today's window (fixed when the page mounts), the counts of
 * patients, today's visits and appointments, the newest patients, the follow-ups due from the
 * page's day on, today's appointments with names, the day's appointments by status and
 * each working doctor's free slots.
 */

import { useEffect, useMemo, useState } from 'react';
import { countLive, findLive, type AppointmentDoc, type AppointmentStatus, type DoctorDoc, type DoctorScheduleDoc, type PatientDoc, type VisitDoc } from '../../db';
import { distinctIds, useLiveNamedAppointments, useNamesByIds } from '../appointments/hooks';
import { useLiveCount, useLiveList } from '../appointments/liveQuery';
import { calendarDateOfLocalDay } from '../locale/calendarDate';
import { localDayStart } from '../walkin/walkin';
import { countScheduleSlots } from '../schedule/week';
import { slotsAhead } from '../schedule/workingDay';

export const DAY_MS = 86_400_000;

/** How many of today's appointments the dashboard lists (the rest are one click away). */
export const TODAY_LIST_LENGTH = 10;

export interface TodayWindow {
  start: number;
  /** Inclusive end of most queries: start + 86,399,999. */
  lastMs: number;
  /** The moment the page mounted. */
  openedAt: number;
  /**
   * Today as a stored calendar date: follow-ups are due from today, counted in whole local days
   * (a follow-up date has no time of day; comparing it with the opening moment hid today's).
   */
  followUpsFrom: number;
}

export function todayWindow(now = Date.now()): TodayWindow {
  const start = localDayStart(now);
  return { start, lastMs: start + DAY_MS - 1, openedAt: now, followUpsFrom: calendarDateOfLocalDay(now) };
}

export interface DashboardAppointment {
  appointment: AppointmentDoc;
  patientName: string | null;
  doctorName: string | null;
}

export interface DashboardStats {
  todayVisitCount: number;
  totalPatientCount: number;
  todayAppointmentCount: number;
  recentPatients: PatientDoc[];
  upcomingFollowUps: { visit: VisitDoc; patientName: string | null }[];
  /** The first TODAY_LIST_LENGTH of today's appointments, with names: what the dashboard lists. */
  todayAppointments: DashboardAppointment[];
  /** Today's live appointments, cancelled ones left out, by start time: the status and slot cards count these. */
  todayAppointmentDocs: AppointmentDoc[];
  loading: boolean;
}

export function useDashboardStats(clinicId: string | null, window: TodayWindow): DashboardStats {
  const k = `${clinicId ?? ''}:${window.start}:${window.openedAt}:${window.followUpsFrom}`;
  // Today's appointments come with the names of the listed ones (not the whole day's), read as
  // soon as the appointments arrive (asked first: the names wait for them); the follow-ups' patients are read for their names only.
  const named = useLiveNamedAppointments(
    (db) =>
      findLive(db.appointments, {
        selector: { startTime: { $gte: window.start, $lte: window.lastMs }, status: { $ne: 'cancelled' } },
        sort: [{ startTime: 'asc' }],
      }),
    `da:${k}`,
    TODAY_LIST_LENGTH,
  );
  const visits = useLiveCount((db) => countLive(db.visits, { selector: { visitDate: { $gte: window.start, $lte: window.lastMs } } }), `dv:${k}`);
  const patients = useLiveCount((db) => countLive(db.patients), `dp:${k}`);
  const recent = useLiveList<PatientDoc>((db) => findLive(db.patients, { sort: [{ createdAt: 'desc' }], limit: 5 }), `dr:${k}`, 'Failed to load patients');
  const followUps = useLiveList<VisitDoc>(
    (db) => findLive(db.visits, { selector: { followUpDate: { $gte: window.followUpsFrom } }, sort: [{ followUpDate: 'asc' }], limit: 5 }),
    `df:${k}`,
    'Failed to load visits',
  );
  const followUpNames = useNamesByIds('patients', useMemo(() => distinctIds(followUps.docs.map((v) => v.patientId)), [followUps.docs]), 'dashboard follow-up names failed');

  // The loading flag ends after the first turn of the event loop, whatever has arrived by then.
  const [loading, setLoading] = useState(true);
  useEffect(() => {
    setLoading(true);
    const timer = setTimeout(() => setLoading(false), 0);
    return () => clearTimeout(timer);
  }, [k]);

  const todayAppointments = useMemo(
    () =>
      named.appointments.slice(0, TODAY_LIST_LENGTH).map((appointment) => ({
        appointment,
        patientName: appointment.patientId ? (named.patientNames.get(appointment.patientId) ?? null) : null,
        doctorName: named.doctorNames.get(appointment.doctorId) ?? null,
      })),
    [named.appointments, named.patientNames, named.doctorNames],
  );
  const upcomingFollowUps = useMemo(
    () => followUps.docs.map((visit) => ({ visit, patientName: followUpNames.get(visit.patientId) ?? null })),
    [followUps.docs, followUpNames],
  );
  return {
    todayVisitCount: visits.count,
    totalPatientCount: patients.count,
    todayAppointmentCount: named.appointments.length,
    recentPatients: recent.docs,
    upcomingFollowUps,
    todayAppointments,
    todayAppointmentDocs: named.appointments,
    loading,
  };
}

/** The statuses the queue card counts, in its order, with their chip colours. */
export const QUEUE_CARD_STATUSES: readonly AppointmentStatus[] = ['booked', 'checked_in', 'completed', 'no_show'];

/**
 * Today's count of each queue status (of one doctor when given), taken from today's live
 * appointments that the dashboard reads once: every queue status is one of the not-cancelled ones
 * that read holds, so the counts need no reads of their own.
 */
export function todayStatusCounts(appointments: readonly AppointmentDoc[], doctorId: string | null): Record<(typeof QUEUE_CARD_STATUSES)[number], number> {
  const counts = Object.fromEntries(QUEUE_CARD_STATUSES.map((s) => [s, 0])) as Record<(typeof QUEUE_CARD_STATUSES)[number], number>;
  for (const a of appointments) {
    if (doctorId && a.doctorId !== doctorId) continue;
    if (a.status in counts) counts[a.status as keyof typeof counts]++;
  }
  return counts;
}

/** Today's not-cancelled appointments of each doctor: the slots they take. */
export function bookedByDoctor(appointments: readonly AppointmentDoc[]): ReadonlyMap<string, number> {
  const booked = new Map<string, number>();
  for (const a of appointments) if (a.status !== 'cancelled') booked.set(a.doctorId, (booked.get(a.doctorId) ?? 0) + 1);
  return booked;
}

export interface DoctorAvailability {
  doctor: DoctorDoc;
  /** The whole day's slots. */
  totalSlots: number;
  /** Those not yet begun at the minute given (all of them when none is given). */
  slotsAhead: number;
}

/**
 * Today's slots of each doctor: the doctor's schedule rows for today's weekday that are working
 * days (the last one read counts where there are several), counted with the clinic's slot length,
 * the whole day's and those still ahead at `nowMinutes` (minutes since today's midnight).
 * Doctors without a slot today are left out.
 */
export function slotsToday(doctors: readonly DoctorDoc[], rows: readonly DoctorScheduleDoc[], dayOfWeek: number, slotMinutes: number, nowMinutes = 0): DoctorAvailability[] {
  const rowOf = new Map<string, DoctorScheduleDoc>();
  for (const row of rows) if (row.dayOfWeek === dayOfWeek && row.isWorkingDay) rowOf.set(row.doctorId, row);
  return doctors
    .map((doctor) => {
      const sessions = rowOf.get(doctor.id)?.sessions;
      return { doctor, totalSlots: countScheduleSlots(sessions, slotMinutes), slotsAhead: slotsAhead(sessions, slotMinutes, nowMinutes) };
    })
    .filter((d) => d.totalSlots > 0);
}

/**
 * The appointments of each doctor that still take time today at `now`: booked ones starting from
 * this minute on, and walk-ins still waiting or called (none cancelled, no-show or completed).
 */
export function bookedAhead(appointments: readonly AppointmentDoc[], now: number): ReadonlyMap<string, number> {
  const minute = Math.floor(now / 60_000) * 60_000;
  const ahead = new Map<string, number>();
  for (const a of appointments) {
    if (a.status === 'cancelled' || a.status === 'no_show' || a.status === 'completed') continue;
    const waiting = a.isWalkIn && (a.walkinStatus === 'waiting' || a.walkinStatus === 'called');
    if (waiting || (!a.isWalkIn && a.startTime >= minute)) ahead.set(a.doctorId, (ahead.get(a.doctorId) ?? 0) + 1);
  }
  return ahead;
}

export type AvailabilityTone = 'red' | 'amber' | 'green';

/** Free slots, the bar's filled percentage and its colour. */
export function availabilityOf(totalSlots: number, bookedSlots: number): { available: number; percent: number; tone: AvailabilityTone } {
  const available = Math.max(0, totalSlots - bookedSlots);
  const percent = Math.min(100, totalSlots > 0 ? (bookedSlots / totalSlots) * 100 : 100);
  const tone: AvailabilityTone = available === 0 ? 'red' : percent > 75 ? 'amber' : 'green';
  return { available, percent, tone };
}

/** The dashboard's elapsed-time text of a creation time: key and count. */
export function elapsedText(createdAt: number, now = Date.now()): { key: string; count?: number } {
  const age = Math.max(0, now - createdAt);
  if (age < 60_000) return { key: 'time.justNow' };
  if (age < 3_600_000) return { key: 'time.minutesAgo', count: Math.floor(age / 60_000) };
  if (age < DAY_MS) return { key: 'time.hoursAgo', count: Math.floor(age / 3_600_000) };
  return { key: 'time.daysAgo', count: Math.floor(age / DAY_MS) };
}
