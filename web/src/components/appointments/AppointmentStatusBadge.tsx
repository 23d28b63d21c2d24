/** An appointment's status as an outlined badge in its colour; the calendar's status dot uses the same colours. */

import { useTranslation } from 'react-i18next';
import type { AppointmentStatus, PaymentStatus } from '../../db';

export const STATUS_COLORS: Record<AppointmentStatus, string> = {
  booked: '#3B82F6',
  checked_in: '#F59E0B',
  completed: '#10B981',
  no_show: '#EF4444',
  cancelled: '#9CA3AF',
};

const BADGE = 'inline-flex items-center rounded-full border px-2 py-0.5 text-xs font-medium whitespace-nowrap';

export function AppointmentStatusBadge({ status }: { status: AppointmentStatus }) {
  const { t } = useTranslation();
  const color = STATUS_COLORS[status] ?? STATUS_COLORS.cancelled;
  return (
    <span className={BADGE} style={{ color, borderColor: color }} data-testid="appointment-status" data-status={status}>
      {t(`appointment.status.${status}`)}
    </span>
  );
}

export function PaymentStatusBadge({ status }: { status: PaymentStatus }) {
  const { t } = useTranslation();
  return (
    <span className={`${BADGE} border-border text-muted-foreground`} data-testid="payment-status">
      {t('appointment.payment')}: {t(`payment.${status}`)}
    </span>
  );
}

/** A small outlined chip with a label and a number (status counts of the day list and the dashboard). */
export function CountChip({ label, count, color, testId }: { label: string; count: string; color?: string; testId?: string }) {
  return (
    <span className={BADGE} style={color ? { color, borderColor: color } : undefined} data-testid={testId}>
      {label}
      <span className="ms-1 font-semibold">{count}</span>
    </span>
  );
}
