/**
 * The weekly schedule editor of one doctor: seven days (Arabic day names whatever the language),
 * each a working day with its sessions or a day off. Save checks every day and lists every problem
 * without saving; a valid week is stored over the doctor's seven rows and the dialog closes.
 */

import { useEffect, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { useDatabase } from '../../lib/dbContext';
import { Button } from '../common/Button';
import { TimeField } from '../common/TimeField';
import { INPUT_CLASS } from '../patients/FormSection';
import { Modal } from '../patients/Modal';
import type { DoctorDoc, ScheduleSession } from '../../db';
import { reportWriteFailure } from '../../lib/appointments/writeFailure';
import { getClinicId } from '../../lib/identity/clinicId';
import { saveDoctorWeek, useDoctorSchedules, weekFromRows } from '../../lib/schedule/scheduleOps';
import { newSession, SCHEDULE_DAY_NAMES, validateWeek, withWorkingDay, type ScheduleDay } from '../../lib/schedule/week';

export function ScheduleEditor({ doctor, onClose }: { doctor: DoctorDoc; onClose: () => void }) {
  const { t } = useTranslation();
  const { db } = useDatabase();
  const { schedules, loading } = useDoctorSchedules(doctor.id);
  const [week, setWeek] = useState<ScheduleDay[] | null>(null);
  const opened = useRef<ScheduleDay[] | null>(null);
  const [problems, setProblems] = useState<string[]>([]);
  const seeded = useRef(false);

  useEffect(() => {
    if (loading || seeded.current) return;
    seeded.current = true;
    const start = weekFromRows(doctor.id, schedules);
    opened.current = start;
    setWeek(start);
  }, [loading, schedules, doctor.id]);

  const changeDay = (day: number, change: (d: ScheduleDay) => ScheduleDay) => setWeek((w) => (w ? w.map((d) => (d.dayOfWeek === day ? change(d) : d)) : w));
  const changeSession = (day: number, index: number, patch: Partial<ScheduleSession>) =>
    changeDay(day, (d) => ({ ...d, sessions: d.sessions.map((s, i) => (i === index ? { ...s, ...patch } : s)) }));

  const save = () => {
    if (!week || !db) return;
    const found = validateWeek(week);
    setProblems(found);
    if (found.length > 0) return;
    onClose();
    saveDoctorWeek(db, doctor.id, getClinicId(), week, opened.current).catch((err: unknown) => reportWriteFailure('doctor schedule save failed', err));
  };

  return (
    <Modal open onOpenChange={(open) => !open && onClose()} title={t('doctor.scheduleFor', { name: doctor.fullName })} testId="schedule-editor" wide>
      {!week ? (
        <p className="text-sm text-muted-foreground">{t('common.loading')}</p>
      ) : (
        <div className="flex flex-col gap-3">
          {week.map((day) => (
            <div key={day.dayOfWeek} className="rounded-md border border-border p-3" data-testid={`schedule-day-${day.dayOfWeek}`}>
              <div className="flex items-center justify-between gap-2">
                <span className="font-medium">{SCHEDULE_DAY_NAMES[day.dayOfWeek]}</span>
                <label className="flex items-center gap-2 text-sm">
                  <input
                    type="checkbox"
                    checked={day.isWorkingDay}
                    data-testid="schedule-working"
                    onChange={(e) => changeDay(day.dayOfWeek, (d) => withWorkingDay(d, e.target.checked))}
                  />
                  {t('doctor.workingDay')}
                </label>
              </div>
              {day.isWorkingDay ? (
                <div className="mt-2 flex flex-col gap-2">
                  {day.sessions.map((session, i) => (
                    <div key={i} className="flex flex-wrap items-center gap-2" data-testid="schedule-session">
                      <input
                        className={`${INPUT_CLASS} max-w-40`}
                        aria-label={t('doctor.sessionName')}
                        placeholder={t('doctor.sessionName')}
                        data-testid="session-name"
                        value={session.sessionName}
                        onChange={(e) => changeSession(day.dayOfWeek, i, { sessionName: e.target.value })}
                      />
                      <TimeField
                        className={`${INPUT_CLASS} max-w-32`}
                        aria-label={t('doctor.sessionStart')}
                        data-testid="session-start"
                        value={session.startTime}
                        onValueChange={(startTime) => changeSession(day.dayOfWeek, i, { startTime })}
                      />
                      <TimeField
                        className={`${INPUT_CLASS} max-w-32`}
                        aria-label={t('doctor.sessionEnd')}
                        data-testid="session-end"
                        value={session.endTime}
                        onValueChange={(endTime) => changeSession(day.dayOfWeek, i, { endTime })}
                      />
                      <Button
                        variant="ghost"
                        size="sm"
                        aria-label={t('doctor.removeSession')}
                        data-testid="session-remove"
                        onClick={() => changeDay(day.dayOfWeek, (d) => ({ ...d, sessions: d.sessions.filter((_, j) => j !== i) }))}
                      >
                        ×
                      </Button>
                    </div>
                  ))}
                  <Button
                    variant="outline"
                    size="sm"
                    className="self-start"
                    data-testid="session-add"
                    onClick={() => changeDay(day.dayOfWeek, (d) => ({ ...d, sessions: [...d.sessions, newSession()] }))}
                  >
                    {t('doctor.addSession')}
                  </Button>
                </div>
              ) : null}
            </div>
          ))}
          {problems.length > 0 ? (
            <div role="alert" className="rounded-md border border-destructive p-3 text-sm text-destructive" data-testid="schedule-problems">
              <p className="font-medium">{t('doctor.scheduleInvalid')}</p>
              <ul className="list-inside list-disc">
                {problems.map((p, i) => (
                  <li key={i}>{p}</li>
                ))}
              </ul>
            </div>
          ) : null}
          <div className="flex justify-end gap-2">
            <Button variant="outline" onClick={onClose}>
              {t('actions.cancel')}
            </Button>
            <Button data-testid="schedule-save" onClick={save}>
              {t('actions.save')}
            </Button>
          </div>
        </div>
      )}
    </Modal>
  );
}
