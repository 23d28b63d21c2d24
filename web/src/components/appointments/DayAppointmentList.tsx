/**
 * One day's appointments beside the calendar: a chip per status present, then the groups upcoming
 * (booked), in progress (checked in), completed and other (no show, cancelled), each by start time.
 * Every card prints its slip; a booked one can be checked in, edited or cancelled (with an undo
 * for a few seconds), a checked-in one edited, completed or marked as no show.
 */

import { useTranslation } from 'react-i18next';
import { toast } from 'sonner';
import { useDatabase } from '../../lib/dbContext';
import { Button } from '../common/Button';
import { FormattedNumber } from '../common/FormattedNumber';
import { MixedText } from '../common/MixedText';
import { useNumberLocale } from '../../i18n/hooks';
import type { AppointmentDoc, AppointmentStatus, AppointmentTypeDoc } from '../../db';
import { cancelAppointment, setAppointmentStatus, undoCancelAppointment } from '../../lib/appointments/appointmentOps';
import { reportWriteFailure } from '../../lib/appointments/writeFailure';
import { formatTime } from '../../lib/locale/date';
import { formatNumberWithLocale } from '../../lib/locale/number';
import { usePrintView } from '../../lib/print/usePrintView';
import { useCurrentStaff } from '../../lib/staff/useCurrentStaff';
import { AppointmentSlip } from './AppointmentSlip';
import { AppointmentStatusBadge, CountChip, PaymentStatusBadge, STATUS_COLORS } from './AppointmentStatusBadge';

export interface DayAppointmentListProps {
  appointments: readonly AppointmentDoc[];
  dayStart: number;
  loading: boolean;
  patientNames: ReadonlyMap<string, string>;
  doctorNames: ReadonlyMap<string, string>;
  types: readonly AppointmentTypeDoc[];
  onEdit: (appointment: AppointmentDoc) => void;
}

const GROUPS: { key: string; statuses: AppointmentStatus[] }[] = [
  { key: 'appointmentList.upcoming', statuses: ['booked'] },
  { key: 'appointmentList.inProgress', statuses: ['checked_in'] },
  { key: 'appointmentList.completed', statuses: ['completed'] },
  { key: 'appointmentList.other', statuses: ['no_show', 'cancelled'] },
];
/** How long the undo of a cancel is offered. */
export const CANCEL_UNDO_MS = 10_000;
const STATUS_ORDER: AppointmentStatus[] = ['booked', 'checked_in', 'completed', 'no_show', 'cancelled'];

/** The appointments starting in [dayStart, dayStart + 24 h), by start time. */
export function appointmentsOfDay(appointments: readonly AppointmentDoc[], dayStart: number): AppointmentDoc[] {
  return appointments.filter((a) => a.startTime >= dayStart && a.startTime < dayStart + 86_400_000).sort((a, b) => a.startTime - b.startTime);
}

export function DayAppointmentList({ appointments, dayStart, loading, patientNames, doctorNames, types, onEdit }: DayAppointmentListProps) {
  const { t } = useTranslation();
  const { db } = useDatabase();
  const { can } = useCurrentStaff();
  const locale = useNumberLocale();
  const print = usePrintView();
  const day = appointmentsOfDay(appointments, dayStart);
  const typeName = (id: string) => types.find((ty) => ty.id === id)?.name ?? '';

  const changeStatus = (a: AppointmentDoc, status: AppointmentStatus) => {
    if (!db) return;
    setAppointmentStatus(db, a.id, status).catch((err: unknown) => reportWriteFailure('appointment status change failed', err));
  };
  // A cancel is done at once and can be undone for a few seconds (a slip of the hand costs nothing).
  const cancel = (a: AppointmentDoc) => {
    if (!db) return;
    cancelAppointment(db, a.id).then(
      (before) =>
        toast(t('appointment.cancelled'), {
          duration: CANCEL_UNDO_MS,
          action: {
            label: t('appointment.undoCancel'),
            onClick: () => {
              undoCancelAppointment(db, a.id, before).catch((err: unknown) => reportWriteFailure('appointment status change failed', err));
            },
          },
        }),
      (err: unknown) => reportWriteFailure('appointment status change failed', err),
    );
  };
  const printSlip = (a: AppointmentDoc) =>
    print(
      <AppointmentSlip
        patientName={(a.patientId && patientNames.get(a.patientId)) || t('appointment.walkIn')}
        doctorName={doctorNames.get(a.doctorId) ?? ''}
        typeName={typeName(a.appointmentTypeId)}
        startTime={a.startTime}
      />,
    );

  if (loading) {
    return (
      <div className="flex flex-col gap-2" aria-busy="true">
        {[0, 1, 2].map((i) => (
          <div key={i} className="h-20 animate-pulse rounded-lg bg-muted" />
        ))}
      </div>
    );
  }
  if (day.length === 0) {
    return (
      <div className="rounded-lg border border-dashed border-border p-6 text-center" data-testid="day-list-empty">
        <p className="text-sm text-muted-foreground">{t('appointmentList.noAppointments')}</p>
        <p className="mt-2 font-medium">{t('emptyState.appointmentsTitle')}</p>
        <p className="text-sm text-muted-foreground">{t('emptyState.appointmentsDesc')}</p>
      </div>
    );
  }
  const editable = can('appointments.edit');
  return (
    <div className="flex flex-col gap-3" data-testid="day-list">
      <div className="flex flex-wrap gap-1">
        {STATUS_ORDER.map((status) => {
          const n = day.filter((a) => a.status === status).length;
          if (n === 0) return null;
          return <CountChip key={status} label={t(`appointment.status.${status}`)} count={formatNumberWithLocale(n, locale)} color={STATUS_COLORS[status]} testId={`day-chip-${status}`} />;
        })}
      </div>
      {GROUPS.map((group) => {
        const rows = day.filter((a) => group.statuses.includes(a.status));
        if (rows.length === 0) return null;
        return (
          <section key={group.key} className="flex flex-col gap-2">
            <h3 className="text-sm font-semibold text-muted-foreground">
              {t(group.key)} (<FormattedNumber value={rows.length} />)
            </h3>
            {rows.map((a) => (
              <article key={a.id} className="flex flex-col gap-1 rounded-lg border border-border p-3" data-testid="day-card" data-appointment-id={a.id}>
                <div className="flex flex-wrap items-center gap-2">
                  <MixedText className="font-medium" text={(a.patientId && patientNames.get(a.patientId)) || t('appointment.walkIn')} data-testid="day-card-patient" />
                  {a.isWalkIn ? <span className="rounded-full border px-2 text-xs">{t('appointment.walkIn')}</span> : null}
                  <AppointmentStatusBadge status={a.status} />
                </div>
                <div className="flex flex-wrap gap-x-3 text-sm text-muted-foreground">
                  {doctorNames.get(a.doctorId) ? <MixedText text={doctorNames.get(a.doctorId)!} /> : null}
                  <span dir="ltr" data-testid="day-card-time">
                    {formatTime(a.startTime, { locale })}
                    {typeof a.endTime === 'number' ? ` - ${formatTime(a.endTime, { locale })}` : ''}
                  </span>
                  {typeName(a.appointmentTypeId) ? <span>{typeName(a.appointmentTypeId)}</span> : null}
                  <PaymentStatusBadge status={a.paymentStatus} />
                </div>
                {a.notes ? <p className="text-sm">{a.notes}</p> : null}
                <div className="flex flex-wrap gap-1">
                  <Button variant="ghost" size="sm" data-testid="day-print" onClick={() => printSlip(a)}>
                    {t('print.printSlip')}
                  </Button>
                  {editable && a.status === 'booked' ? (
                    <>
                      <Button variant="outline" size="sm" data-testid="day-check-in" onClick={() => changeStatus(a, 'checked_in')}>
                        {t('appointmentList.checkIn')}
                      </Button>
                      <Button variant="outline" size="sm" data-testid="day-edit" onClick={() => onEdit(a)}>
                        {t('actions.edit')}
                      </Button>
                      <Button variant="ghost" size="sm" data-testid="day-cancel" onClick={() => cancel(a)}>
                        {t('actions.cancel')}
                      </Button>
                    </>
                  ) : null}
                  {editable && a.status === 'checked_in' ? (
                    <>
                      {/* One in the queue can still be edited (its payment, notes), keeping its arrival and number. */}
                      <Button variant="outline" size="sm" data-testid="day-edit" onClick={() => onEdit(a)}>
                        {t('actions.edit')}
                      </Button>
                      <Button variant="outline" size="sm" data-testid="day-complete" onClick={() => changeStatus(a, 'completed')}>
                        {t('appointmentList.complete')}
                      </Button>
                      <Button variant="ghost" size="sm" data-testid="day-no-show" onClick={() => changeStatus(a, 'no_show')}>
                        {t('appointmentList.noShow')}
                      </Button>
                    </>
                  ) : null}
                </div>
              </article>
            ))}
          </section>
        );
      })}
    </div>
  );
}
