/**
 * The dashboard (route "/"): the day at a glance. Counts of patients, today's visits and
 * appointments, today's appointments by status, each working doctor's free slots, the next
 * appointments, the newest patients and the follow-ups due. Every figure follows the database
 * live. The doctor filter applies to the status and slot cards only. The guided tour starts here.
 */

import { useMemo, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { Link, useNavigate } from 'react-router';
import { AppointmentStatusBadge, STATUS_COLORS } from '../components/appointments/AppointmentStatusBadge';
import { useDatabase } from '../lib/dbContext';
import { Button } from '../components/common/Button';
import { FormattedNumber } from '../components/common/FormattedNumber';
import { MixedText } from '../components/common/MixedText';
import { PageHeader } from '../components/common/PageHeader';
import { CreatePatientDialog } from '../components/patients/CreatePatientDialog';
import { VisitDialog } from '../components/visits/VisitDialog';
import { useNumberLocale } from '../i18n/hooks';
import { formatNumberWithLocale, localDigits } from '../lib/locale/number';
import { findLive, type AppointmentDoc, type DoctorDoc, type DoctorScheduleDoc, type VisitType } from '../db';
import { useLiveList } from '../lib/appointments/liveQuery';
import {
  availabilityOf,
  bookedAhead,
  elapsedText,
  QUEUE_CARD_STATUSES,
  slotsToday,
  todayStatusCounts,
  todayWindow,
  useDashboardStats,
  type TodayWindow,
} from '../lib/dashboard/stats';
import { useMinuteClock } from '../lib/dashboard/useMinuteClock';
import { useDoctors } from '../lib/doctors/doctorOps';
import { calendarDateAsLocal } from '../lib/locale/calendarDate';
import { formatDate, formatTime } from '../lib/locale/date';
import { useOnboarding } from '../lib/onboarding/useOnboarding';
import { useVisitAfterCreate } from '../lib/patients/hooks';
import { useClinicSettings } from '../lib/schedule/clinicSettings';
import { DoctorFilter } from './AppointmentsPage';

function Card({ title, children, testId }: { title: string; children: React.ReactNode; testId: string }) {
  return (
    <section className="flex flex-col gap-3 rounded-lg border border-border bg-card p-4" data-testid={testId}>
      <h2 className="font-semibold">{title}</h2>
      {children}
    </section>
  );
}

function Placeholders({ rows }: { rows: number }) {
  return (
    <div className="flex flex-col gap-2" aria-busy="true">
      {Array.from({ length: rows }, (_, i) => (
        <div key={i} className="h-6 animate-pulse rounded bg-muted" />
      ))}
    </div>
  );
}

function Figure({ label, value, testId, onClick }: { label: string; value: number; testId: string; onClick?: () => void }) {
  const body = (
    <>
      <span className="text-sm text-muted-foreground">{label}</span>
      <span className="text-3xl font-bold" data-testid={`${testId}-value`}>
        <FormattedNumber value={value} />
      </span>
    </>
  );
  const cls = 'flex flex-col gap-1 rounded-lg border border-border bg-card p-4 text-start';
  return onClick ? (
    <button type="button" className={`${cls} hover:bg-muted/50`} data-testid={testId} onClick={onClick}>
      {body}
    </button>
  ) : (
    <div className={cls} data-testid={testId}>
      {body}
    </div>
  );
}

function StatusCount({ status, count }: { status: (typeof QUEUE_CARD_STATUSES)[number]; count: number }) {
  const { t } = useTranslation();
  const color = STATUS_COLORS[status];
  return (
    <div className="flex items-center justify-between" data-testid={`queue-card-${status}`}>
      <span className="rounded-full px-2 py-0.5 text-xs font-medium" style={{ color, backgroundColor: `${color}1A` }}>
        {t(`appointment.status.${status}`)}
      </span>
      <span className="font-semibold" data-testid={`queue-card-${status}-count`}>
        <FormattedNumber value={count} />
      </span>
    </div>
  );
}

/** Today's appointments by status, counted from today's live appointments (`appointments`). */
export function QueueStatusCard({ appointments, doctorId, loading }: { appointments: readonly AppointmentDoc[]; doctorId: string | null; loading: boolean }) {
  const { t } = useTranslation();
  const counts = useMemo(() => todayStatusCounts(appointments, doctorId), [appointments, doctorId]);
  const total = QUEUE_CARD_STATUSES.reduce((sum, s) => sum + counts[s], 0);
  return (
    <Card title={t('dashboard.queueStatus')} testId="queue-status-card">
      {loading ? <Placeholders rows={4} /> : null}
      <div className={loading || total === 0 ? 'hidden' : 'flex flex-col gap-2'}>
        {QUEUE_CARD_STATUSES.map((s) => (
          <StatusCount key={s} status={s} count={counts[s]} />
        ))}
        <div className="flex items-center justify-between border-t border-border pt-2 text-sm">
          <span>{t('dashboard.totalToday')}</span>
          <span className="font-semibold" data-testid="queue-card-total">
            <FormattedNumber value={total} />
          </span>
        </div>
      </div>
      {!loading && total === 0 ? <p className="text-sm text-muted-foreground">{t('dashboard.noAppointmentsToday')}</p> : null}
    </Card>
  );
}

const TONE_CLASS = { red: 'bg-red-500', amber: 'bg-amber-500', green: 'bg-emerald-500' } as const;

/**
 * One doctor's row. The card hands every row its translated "available" text and number locale:
 * one language subscription for the card rather than two per doctor.
 */
function DoctorSlots({ doctor, totalSlots, booked, label, locale }: { doctor: DoctorDoc; totalSlots: number; booked: number; label: string; locale: string }) {
  const { available, percent, tone } = availabilityOf(totalSlots, booked);
  return (
    <div className="flex flex-col gap-1" data-testid="doctor-slots" data-doctor-id={doctor.id} data-tone={tone}>
      <div className="flex items-center justify-between text-sm">
        <MixedText text={doctor.fullName} />
        <span>
          <span data-testid="doctor-slots-available">{formatNumberWithLocale(available, locale)}</span>{' '}
          {label}
        </span>
      </div>
      <div className="h-2 overflow-hidden rounded-full bg-muted">
        <div className={`h-full ${TONE_CLASS[tone]}`} style={{ width: `${percent}%` }} />
      </div>
    </div>
  );
}

/**
 * Each working doctor's free slots today: the schedule slots still ahead less the doctor's
 * appointments still to come among today's live appointments (`appointments`).
 */
export function WalkInAvailabilityCard({
  today,
  appointments,
  doctors,
  loading,
}: {
  today: TodayWindow;
  appointments: readonly AppointmentDoc[];
  doctors: readonly DoctorDoc[];
  loading: boolean;
}) {
  const { t } = useTranslation();
  const { clinicId } = useDatabase();
  const { settings } = useClinicSettings(clinicId);
  const dayOfWeek = new Date(today.start).getDay();
  const { docs: rows } = useLiveList<DoctorScheduleDoc>(
    (db) => findLive(db.doctorSchedules, { selector: { dayOfWeek, isWorkingDay: true } }),
    `schedules-today:${dayOfWeek}`,
    'Failed to load schedules',
  );
  // Only what is still ahead counts: the slots not yet begun, less the appointments still to come.
  const now = useMinuteClock();
  const nowMinutes = Math.max(0, Math.floor((now - today.start) / 60_000));
  const working = useMemo(
    () => slotsToday(doctors, rows, dayOfWeek, settings.defaultSlotDuration, nowMinutes),
    [doctors, rows, dayOfWeek, settings.defaultSlotDuration, nowMinutes],
  );
  const booked = useMemo(() => bookedAhead(appointments, now), [appointments, now]);
  const total = working.reduce((sum, w) => sum + availabilityOf(w.slotsAhead, booked.get(w.doctor.id) ?? 0).available, 0);
  const locale = useNumberLocale();
  const label = t('dashboard.availableSlots');
  return (
    <Card title={t('dashboard.walkInSlots')} testId="walkin-slots-card">
      {loading ? (
        <Placeholders rows={2} />
      ) : working.length === 0 ? (
        <p className="text-sm text-muted-foreground">{t('dashboard.noScheduleToday')}</p>
      ) : (
        <div className="flex flex-col gap-3">
          {working.map((w) => (
            <DoctorSlots key={w.doctor.id} doctor={w.doctor} totalSlots={w.slotsAhead} booked={booked.get(w.doctor.id) ?? 0} label={label} locale={locale} />
          ))}
          <Link to="/appointments" className="flex items-center justify-between border-t border-border pt-2 text-sm hover:underline">
            <span>{t('dashboard.totalAvailable')}</span>
            <span className="font-semibold" data-testid="slots-total-available">
              <FormattedNumber value={total} />
            </span>
          </Link>
        </div>
      )}
    </Card>
  );
}

const VISIT_TYPE_CLASS: Record<VisitType, string> = {
  emergency: 'border-transparent bg-destructive text-destructive-foreground',
  followup: 'border-transparent bg-secondary text-secondary-foreground',
  initial: 'border-border',
};

export function DashboardPage() {
  const { t } = useTranslation();
  const navigate = useNavigate();
  const locale = useNumberLocale();
  const { db, clinicId } = useDatabase();
  useOnboarding();
  // Today's window is fixed while the page stays open; a new database or clinic computes it again.
  const today = useMemo(() => todayWindow(), [db, clinicId]);
  const stats = useDashboardStats(clinicId, today);
  const { doctors } = useDoctors(clinicId);
  const [doctorFilter, setDoctorFilter] = useState('');
  const chosen = doctors.some((d) => d.id === doctorFilter) ? doctorFilter : '';
  const slotDoctors = useMemo(() => (chosen ? doctors.filter((d) => d.id === chosen) : doctors), [doctors, chosen]);
  const [creating, setCreating] = useState(false);
  const afterCreate = useVisitAfterCreate();
  const now = Date.now();

  return (
    <div data-testid="page-dashboard" className="flex flex-col gap-4">
      <PageHeader
        title={
          <span className="flex flex-col">
            <span>{t('dashboard.welcome')}</span>
            <span className="text-sm font-normal text-muted-foreground">{t('dashboard.description')}</span>
          </span>
        }
        actions={
          <>
            <DoctorFilter doctors={doctors} value={chosen} onChange={setDoctorFilter} labelKey="dashboard.filterDoctor" allKey="dashboard.allDoctors" testId="dashboard-doctor-filter" />
            <Button data-testid="dashboard-create-patient" onClick={() => setCreating(true)}>
              {t('patient.create')}
            </Button>
          </>
        }
      />
      <div className="grid gap-4 sm:grid-cols-3">
        <Figure label={t('dashboard.totalPatients')} value={stats.totalPatientCount} testId="stat-total-patients" onClick={() => navigate('/patients')} />
        <Figure label={t('dashboard.todayVisits')} value={stats.todayVisitCount} testId="stat-today-visits" />
        <Figure label={t('dashboard.todayAppointments')} value={stats.todayAppointmentCount} testId="stat-today-appointments" onClick={() => navigate('/appointments')} />
      </div>
      <div className="grid gap-4 lg:grid-cols-2">
        <QueueStatusCard appointments={stats.todayAppointmentDocs} doctorId={chosen || null} loading={stats.loading} />
        <WalkInAvailabilityCard today={today} appointments={stats.todayAppointmentDocs} doctors={slotDoctors} loading={stats.loading} />
      </div>
      <div className="grid gap-4 lg:grid-cols-3">
        <Card title={t('dashboard.todayAppointments')} testId="today-appointments-card">
          {stats.loading ? (
            <Placeholders rows={3} />
          ) : stats.todayAppointments.length === 0 ? (
            <div className="text-sm text-muted-foreground">
              <p>{t('dashboard.noAppointmentsToday')}</p>
              <p>{t('emptyState.appointmentsDesc')}</p>
            </div>
          ) : (
            <>
              <ul className="flex flex-col gap-2">
                {stats.todayAppointments.map(({ appointment, patientName, doctorName }) => (
                  <li key={appointment.id} className="flex flex-wrap items-center gap-2 text-sm" data-testid="today-appointment">
                    <span dir="ltr" className="font-medium">
                      {formatTime(appointment.startTime, { locale })}
                    </span>
                    <MixedText className="flex-1" text={patientName ?? t('appointment.walkIn')} />
                    {doctorName ? <MixedText className="text-muted-foreground" text={doctorName} /> : null}
                    <AppointmentStatusBadge status={appointment.status} />
                  </li>
                ))}
              </ul>
              <Link to="/appointments" className="text-sm text-primary hover:underline">
                {t('dashboard.viewAll')}
              </Link>
            </>
          )}
        </Card>
        <Card title={t('dashboard.recentPatients')} testId="recent-patients-card">
          {stats.loading ? (
            <Placeholders rows={3} />
          ) : stats.recentPatients.length === 0 ? (
            <div className="text-sm text-muted-foreground">
              <p className="font-medium">{t('emptyState.dashboardTitle')}</p>
              <p>{t('emptyState.dashboardDesc')}</p>
            </div>
          ) : (
            <ul className="flex flex-col gap-2">
              {stats.recentPatients.map((p) => {
                const age = elapsedText(p.createdAt, now);
                return (
                  <li key={p.id}>
                    <Link to={`/patients/${p.id}`} aria-label={t('dashboard.viewPatient')} className="flex items-center gap-2 text-sm hover:underline" data-testid="recent-patient">
                      <MixedText className="font-medium" text={p.fullName} />
                      {p.fatherName ? <MixedText className="text-muted-foreground" text={p.fatherName} /> : null}
                      <span className="ms-auto text-xs text-muted-foreground">{localDigits(t(age.key, age.count === undefined ? {} : { count: age.count }), locale)}</span>
                    </Link>
                  </li>
                );
              })}
            </ul>
          )}
        </Card>
        <Card title={t('dashboard.followUpsDue')} testId="follow-ups-card">
          {stats.loading ? (
            <Placeholders rows={3} />
          ) : stats.upcomingFollowUps.length === 0 ? (
            <p className="text-sm text-muted-foreground">{t('dashboard.noFollowUps')}</p>
          ) : (
            <ul className="flex flex-col gap-2">
              {stats.upcomingFollowUps.map(({ visit, patientName }) => (
                <li key={visit.id} className="flex items-center gap-2 text-sm" data-testid="follow-up">
                  <MixedText className="flex-1" text={patientName ?? '—'} />
                  {typeof visit.followUpDate === 'number' ? <span data-testid="follow-up-date">{formatDate(calendarDateAsLocal(visit.followUpDate), { locale, year: false })}</span> : null}
                  <span className={`rounded-full border px-2 py-0.5 text-xs ${VISIT_TYPE_CLASS[visit.visitType] ?? VISIT_TYPE_CLASS.initial}`}>{t(`visit.type.${visit.visitType}`)}</span>
                </li>
              ))}
            </ul>
          )}
        </Card>
      </div>
      <CreatePatientDialog open={creating} onOpenChange={setCreating} clinicId={clinicId} onCreated={afterCreate.onPatientCreated} onOpenExisting={(twin) => navigate(`/patients/${twin.id}`)} />
      {afterCreate.createdPatient ? (
        <VisitDialog
          open={afterCreate.visitModalOpen}
          onOpenChange={(open) => !open && afterCreate.closeVisitModal()}
          patientId={afterCreate.createdPatient.id}
          clinicId={clinicId}
          patient={afterCreate.createdPatient}
          afterNewPatient
        />
      ) : null}
    </div>
  );
}
