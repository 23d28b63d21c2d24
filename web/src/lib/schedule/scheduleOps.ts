/**
 * The stored schedule of a doctor: one row per weekday in `doctorSchedules`. Each row's id is
 * derived from the doctor and the day (a name-based UUID of "doctorId:day"), so a save writes the
 * seven rows over themselves instead of deleting the old week and inserting a new one: a save
 * that fails leaves the stored days as they were, and two devices saving the same doctor's week
 * end with the same seven rows rather than fourteen. Rows with other ids (written before ids were
 * derived) are retired once the seven are stored.
 */

import { v5 as uuidv5 } from 'uuid';
import { findLive, softDeleteDocument, type ClinicDatabase, type DoctorScheduleDoc, type ScheduleSession } from '../../db';
import { useLiveList } from '../appointments/liveQuery';
import { sameFormValue } from '../forms/editedFields';
import { defaultWeek, type ScheduleDay } from './week';

/** The namespace of the schedule rows' name-based ids. */
export const DOCTOR_SCHEDULE_NAMESPACE = '15732c58-bb9a-41b8-8400-a59389dabfe9';

export function scheduleRowId(doctorId: string, dayOfWeek: number): string {
  return uuidv5(`${doctorId}:${dayOfWeek}`, DOCTOR_SCHEDULE_NAMESPACE);
}

/** The doctor's active schedule rows, by day of week. */
export function useDoctorSchedules(doctorId: string): { schedules: DoctorScheduleDoc[]; loading: boolean } {
  const { docs, loading } = useLiveList<DoctorScheduleDoc>(
    (db) => (doctorId ? findLive(db.doctorSchedules, { selector: { doctorId }, sort: [{ dayOfWeek: 'asc' }] }) : null),
    `schedules:${doctorId}`,
    'Failed to load schedules',
  );
  return { schedules: docs, loading };
}

/**
 * The week the editor opens on: the stored row of each day (the derived-id row where a day has
 * several, else the newest); the default week unless all seven days are stored.
 */
export function weekFromRows(doctorId: string, rows: readonly DoctorScheduleDoc[]): ScheduleDay[] {
  const byDay = new Map<number, DoctorScheduleDoc>();
  for (const row of rows) {
    if (row._deleted || row.doctorId !== doctorId) continue;
    const held = byDay.get(row.dayOfWeek);
    const derived = row.id === scheduleRowId(doctorId, row.dayOfWeek);
    const heldDerived = held ? held.id === scheduleRowId(doctorId, held.dayOfWeek) : false;
    if (!held || (derived && !heldDerived) || (derived === heldDerived && row.updatedAt > held.updatedAt)) byDay.set(row.dayOfWeek, row);
  }
  if (byDay.size !== 7) return defaultWeek();
  return Array.from({ length: 7 }, (_, day) => {
    const row = byDay.get(day)!;
    return { dayOfWeek: day, isWorkingDay: row.isWorkingDay, sessions: (row.sessions ?? []).map((s) => ({ ...s })) };
  });
}

function cleanSessions(sessions: readonly ScheduleSession[]): ScheduleSession[] {
  return sessions.map((s) => ({ sessionName: s.sessionName, startTime: s.startTime, endTime: s.endTime }));
}

/**
 * Stores the doctor's week: the rows written over their derived ids in one bulk upsert (creation
 * times kept), then any other live row of the doctor soft-deleted. The caller has validated the
 * week. With the week the editor opened on (`opened`), a day left as it was is not written when
 * its row is stored: only the days changed in the editor are, so a day changed meanwhile on
 * another computer keeps that change.
 */
export async function saveDoctorWeek(
  db: ClinicDatabase,
  doctorId: string,
  clinicId: string,
  week: readonly ScheduleDay[],
  opened: readonly ScheduleDay[] | null = null,
): Promise<void> {
  if (week.length !== 7 || week.some((d, i) => d.dayOfWeek !== i)) throw new Error('saveDoctorWeek: a week is seven days, 0 to 6');
  const ids = week.map((d) => scheduleRowId(doctorId, d.dayOfWeek));
  const stored = await db.doctorSchedules.findByIds(ids).exec();
  const now = Date.now();
  const untouched = (i: number) => {
    const held = stored.get(ids[i]);
    return opened !== null && held !== undefined && !held._deleted && sameFormValue(opened[i], week[i]);
  };
  const rows: DoctorScheduleDoc[] = week.flatMap((day, i) => {
    if (untouched(i)) return [];
    const held = stored.get(ids[i]);
    return [{
      id: ids[i],
      doctorId,
      clinicId,
      dayOfWeek: day.dayOfWeek,
      isWorkingDay: day.isWorkingDay,
      sessions: day.isWorkingDay ? cleanSessions(day.sessions) : [],
      _deleted: false,
      deletedAt: null,
      createdAt: held && !held._deleted ? held.createdAt : now,
      updatedAt: now,
    }];
  });
  const result = rows.length > 0 ? await db.doctorSchedules.bulkUpsert(rows) : { error: [] };
  if (result.error.length > 0) throw new Error(`doctor schedule save failed for ${result.error.length} day(s)`);
  const kept = new Set(ids);
  const others = await findLive(db.doctorSchedules, { selector: { doctorId } }).exec();
  for (const row of others) {
    if (!kept.has(row.id)) await softDeleteDocument(row);
  }
}

/** Inserts one schedule row with a random id (the editor saves whole weeks with `saveDoctorWeek`). */
export async function createDoctorSchedule(
  db: ClinicDatabase,
  fields: { doctorId: string; clinicId: string; dayOfWeek: number; isWorkingDay: boolean; sessions: ScheduleSession[] },
): Promise<DoctorScheduleDoc> {
  const now = Date.now();
  const doc = await db.doctorSchedules.insert({
    id: crypto.randomUUID(),
    ...fields,
    sessions: cleanSessions(fields.sessions),
    _deleted: false,
    deletedAt: null,
    createdAt: now,
    updatedAt: now,
  });
  return doc.toJSON() as DoctorScheduleDoc;
}

export async function deleteDoctorSchedule(db: ClinicDatabase, id: string): Promise<void> {
  const doc = await db.doctorSchedules.findOne(id).exec();
  if (doc) await softDeleteDocument(doc);
}
