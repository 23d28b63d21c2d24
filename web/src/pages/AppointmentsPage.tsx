/**
 * The appointments page (route "appointments"): the scheduled tab with the calendar and the
 * selected day's list, and the walk-in tab with the day's queue. The tab lives in the query
 * parameter "tab". The calendar's visible range is the loaded range; its first day is the
 * selected day of the list; the queue has a day of its own (today at first). A new appointment
 * starts on today when the calendar shows it, else on the calendar's first day. A link with
 * "patientId" opens the booking dialog for that patient.
 */

import { useCallback, useEffect, useMemo, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { useNavigate, useSearchParams } from 'react-router';
import { AppointmentCalendar } from '../components/appointments/AppointmentCalendar';
import { BookingDialog } from '../components/appointments/BookingDialog';
import { DayAppointmentList } from '../components/appointments/DayAppointmentList';
import { useDatabase } from '../lib/dbContext';
import { Button } from '../components/common/Button';
import { FormattedDate } from '../components/common/FormattedDate';
import { PageHeader } from '../components/common/PageHeader';
import { PageLoading } from '../components/common/PageLoading';
import { INPUT_CLASS } from '../components/patients/FormSection';
import { WalkInDialog } from '../components/walkin/WalkInDialog';
import { WalkInQueue } from '../components/walkin/WalkInQueue';
import type { AppointmentDoc, DoctorDoc } from '../db';
import { useAppointmentTypes } from '../lib/appointments/appointmentTypes';
import { atLocal, dateInputValue, type BookingPrefill } from '../lib/appointments/booking';
import { useNamedAppointments } from '../lib/appointments/hooks';
import { calendarFirstDay, readWindow } from '../lib/appointments/reads';
import { useDoctors } from '../lib/doctors/doctorOps';
import { useCurrentStaff } from '../lib/staff/useCurrentStaff';
import { buildQueue, localDayStart } from '../lib/walkin/walkin';

const DAY_MS = 86_400_000;

type Booking = { editing: AppointmentDoc | null; prefill: BookingPrefill | null };

export function DoctorFilter({
  doctors,
  value,
  onChange,
  labelKey,
  allKey,
  testId,
}: {
  doctors: readonly DoctorDoc[];
  value: string;
  onChange: (doctorId: string) => void;
  labelKey: string;
  allKey: string;
  testId: string;
}) {
  const { t } = useTranslation();
  if (doctors.length <= 1) return null;
  return (
    <select className={`${INPUT_CLASS} w-48`} aria-label={t(labelKey)} data-testid={testId} value={value} onChange={(e) => onChange(e.target.value)}>
      <option value="">{t(allKey)}</option>
      {doctors.map((d) => (
        <option key={d.id} value={d.id}>
          {d.fullName}
        </option>
      ))}
    </select>
  );
}

/** The day a new appointment starts on: today when the calendar shows it, else the first day shown. */
export function newAppointmentDay(visibleStart: number, visibleEnd: number, now = Date.now()): number {
  const today = localDayStart(now);
  return today >= visibleStart && today < visibleEnd ? today : localDayStart(visibleStart);
}

/** The queue's own day: previous, today, next, or a date picked. */
function QueueDayControl({ day, onChange }: { day: number; onChange: (day: number) => void }) {
  const { t } = useTranslation();
  const shift = (days: number) => {
    const d = new Date(day);
    onChange(new Date(d.getFullYear(), d.getMonth(), d.getDate() + days).getTime());
  };
  return (
    <div className="flex items-center gap-1" data-testid="queue-day-control">
      <Button variant="outline" size="sm" aria-label={t('calendar.previous')} onClick={() => shift(-1)}>
        <span className="rtl:-scale-x-100">‹</span>
      </Button>
      <Button variant="outline" size="sm" data-testid="queue-today" onClick={() => onChange(localDayStart(Date.now()))}>
        {t('calendar.today')}
      </Button>
      <Button variant="outline" size="sm" aria-label={t('calendar.next')} onClick={() => shift(1)}>
        <span className="rtl:-scale-x-100">›</span>
      </Button>
      <input
        type="date"
        dir="ltr"
        aria-label={t('walkin.queueDay')}
        className={`${INPUT_CLASS} w-40`}
        data-testid="queue-day"
        value={dateInputValue(day)}
        onChange={(e) => {
          const picked = atLocal(e.target.value);
          if (Number.isFinite(picked)) onChange(picked);
        }}
      />
    </div>
  );
}

export function AppointmentsPage() {
  const { t, i18n } = useTranslation();
  const { clinicId } = useDatabase();
  const navigate = useNavigate();
  const { can } = useCurrentStaff();
  const [params, setParams] = useSearchParams();
  const tab = params.get('tab') === 'walkin' ? 'walkin' : 'scheduled';
  const { doctors, loading: doctorsLoading } = useDoctors(clinicId);
  const { types } = useAppointmentTypes(clinicId);
  const [doctorFilter, setDoctorFilter] = useState('');
  const firstDay = calendarFirstDay(i18n.language);
  // The read window: the whole weeks around the calendar's visible range (see readWindow).
  const [range, setRange] = useState(() => {
    const start = localDayStart(Date.now());
    return readWindow(start, start + DAY_MS, firstDay);
  });
  const [selectedDay, setSelectedDay] = useState(() => localDayStart(Date.now()));
  // The calendar's visible days: a new appointment starts on today when it is among them, else on the first.
  const [visible, setVisible] = useState(() => ({ start: localDayStart(Date.now()), end: localDayStart(Date.now()) + DAY_MS }));
  // The queue has a day of its own (today unless another is chosen), apart from the calendar's.
  const [queueDay, setQueueDay] = useState(() => localDayStart(Date.now()));
  const [booking, setBooking] = useState<Booking | null>(null);
  const [addingWalkIn, setAddingWalkIn] = useState(false);

  // A filter on a doctor who is no longer listed shows everyone again.
  const filter = doctors.some((d) => d.id === doctorFilter) ? doctorFilter : '';
  const { appointments, patientNames, doctorNames, loading } = useNamedAppointments(clinicId, range.start, range.end, filter || null);
  const queueRead = useNamedAppointments(clinicId, queueDay, queueDay + DAY_MS, filter || null);
  const queue = useMemo(() => buildQueue(queueRead.appointments, queueDay, queueRead.patientNames), [queueRead.appointments, queueDay, queueRead.patientNames]);

  // The patient file's "book appointment" link: open the dialog for that patient once.
  const linkedPatient = params.get('patientId');
  useEffect(() => {
    if (!linkedPatient) return;
    setBooking({ editing: null, prefill: { patientId: linkedPatient } });
    setParams(
      (p) => {
        const next = new URLSearchParams(p);
        next.delete('patientId');
        return next;
      },
      { replace: true },
    );
  }, [linkedPatient, setParams]);

  const chooseTab = (next: 'scheduled' | 'walkin') =>
    setParams(
      (p) => {
        const out = new URLSearchParams(p);
        if (next === 'walkin') out.set('tab', 'walkin');
        else out.delete('tab');
        return out;
      },
      { replace: true },
    );

  const onRangeChange = useCallback(
    (start: number, end: number) => {
      const next = readWindow(start, end, firstDay);
      setRange((r) => (r.start === next.start && r.end === next.end ? r : next));
      setSelectedDay(localDayStart(start));
      setVisible((v) => (v.start === start && v.end === end ? v : { start, end }));
    },
    [firstDay],
  );

  if (doctorsLoading) return <PageLoading />;

  const mayCreate = can('appointments.create');
  const header = (
    <PageHeader
      title={t('nav.appointments')}
      actions={
        <>
          <DoctorFilter
            doctors={doctors}
            value={filter}
            onChange={setDoctorFilter}
            labelKey="appointmentsPage.filterDoctor"
            allKey="appointmentsPage.allDoctors"
            testId="appointments-doctor-filter"
          />
          {tab === 'scheduled' && mayCreate && doctors.length > 0 ? (
            <Button data-testid="new-appointment" onClick={() => setBooking({ editing: null, prefill: { start: newAppointmentDay(visible.start, visible.end), dateOnly: true } })}>
              {t('appointmentsPage.newAppointment')}
            </Button>
          ) : null}
        </>
      }
    />
  );

  if (doctors.length === 0) {
    return (
      <div data-testid="page-appointments">
        {header}
        <div className="flex flex-col items-center gap-3 rounded-lg border border-dashed border-border p-10 text-center" data-testid="appointments-no-doctors">
          <p className="text-lg font-medium">{t('doctors.noDoctors')}</p>
          <p className="text-sm text-muted-foreground">{t('appointmentsPage.noDoctorsDesc')}</p>
          <Button onClick={() => navigate('/settings?tab=doctors')}>{t('doctors.addDoctor')}</Button>
        </div>
      </div>
    );
  }

  const tabButton = (id: 'scheduled' | 'walkin', key: string) => (
    <button
      type="button"
      role="tab"
      aria-selected={tab === id}
      data-testid={`appointments-tab-${id}`}
      className={`border-b-2 px-4 py-2 text-sm font-medium ${tab === id ? 'border-primary text-primary' : 'border-transparent text-muted-foreground'}`}
      onClick={() => chooseTab(id)}
    >
      {t(key)}
    </button>
  );

  return (
    <div data-testid="page-appointments">
      {header}
      <div role="tablist" className="mb-4 flex gap-1 border-b border-border">
        {tabButton('scheduled', 'appointments.tabs.scheduled')}
        {tabButton('walkin', 'appointments.tabs.walkin')}
      </div>
      {tab === 'scheduled' ? (
        <div className="grid gap-4 lg:grid-cols-[minmax(0,1fr)_22rem]">
          <AppointmentCalendar
            appointments={appointments}
            patientNames={patientNames}
            doctorNames={doctorNames}
            types={types}
            onRangeChange={onRangeChange}
            onEventClick={(a) => setBooking({ editing: a, prefill: null })}
            onSelectRange={(start, end, allDay) => mayCreate && setBooking({ editing: null, prefill: { start, end, dateOnly: allDay } })}
          />
          <aside className="flex flex-col gap-3">
            <h2 className="text-lg font-semibold">
              {t('appointmentsPage.todayAppointments')} <FormattedDate className="text-sm font-normal text-muted-foreground" value={selectedDay} format="long" />
            </h2>
            <DayAppointmentList
              appointments={appointments}
              dayStart={selectedDay}
              loading={loading}
              patientNames={patientNames}
              doctorNames={doctorNames}
              types={types}
              onEdit={(a) => setBooking({ editing: a, prefill: null })}
            />
          </aside>
        </div>
      ) : (
        <section className="flex flex-col gap-3" data-testid="walkin-tab">
          <div className="flex items-center justify-between gap-2">
            <h2 className="text-lg font-semibold">
              {t('walkin.queueTitle')} <FormattedDate className="text-sm font-normal text-muted-foreground" value={queueDay} format="long" />
            </h2>
            <QueueDayControl day={queueDay} onChange={setQueueDay} />
            {mayCreate ? (
              <Button data-testid="new-walkin" onClick={() => setAddingWalkIn(true)}>
                {t('appointments.walkin.newWalkin')}
              </Button>
            ) : null}
          </div>
          <WalkInQueue entries={queue} loading={queueRead.loading} />
        </section>
      )}
      {booking ? (
        <BookingDialog
          key={booking.editing?.id ?? 'new'}
          editing={booking.editing}
          prefill={booking.prefill}
          doctors={doctors}
          onClose={() => setBooking(null)}
        />
      ) : null}
      {addingWalkIn ? <WalkInDialog day={queueDay} doctors={doctors} types={types} onClose={() => setAddingWalkIn(false)} /> : null}
    </div>
  );
}
