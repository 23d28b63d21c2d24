/** The times of conflicting appointments: start - end ("?" without an end), with the date when another day. */

import { useNumberLocale } from '../../i18n/hooks';
import type { AppointmentDoc } from '../../db';
import { formatDateForLocale, formatTime } from '../../lib/locale/date';
import { localDayStart } from '../../lib/walkin/walkin';

export function ConflictTimes({ conflicts, day }: { conflicts: readonly AppointmentDoc[]; day: number }) {
  const locale = useNumberLocale();
  const seen = new Set<string>();
  return (
    <ul className="mt-1 list-inside list-disc" data-testid="conflict-times">
      {conflicts
        .filter((c) => !seen.has(c.id) && seen.add(c.id))
        .map((c) => (
          <li key={c.id} dir="ltr" className="text-start">
            {localDayStart(c.startTime) !== localDayStart(day) ? `${formatDateForLocale(c.startTime, locale, 'short')} ` : ''}
            {formatTime(c.startTime, { locale })} - {typeof c.endTime === 'number' ? formatTime(c.endTime, { locale }) : '?'}
          </li>
        ))}
    </ul>
  );
}
