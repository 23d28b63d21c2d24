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
          // Each date and time is isolated; the range follows the page (in Arabic the start is on the right).
          <li key={c.id} className="text-start">
            {localDayStart(c.startTime) !== localDayStart(day) ? (
              <>
                <bdi>{formatDateForLocale(c.startTime, locale, 'short')}</bdi>{' '}
              </>
            ) : null}
            <bdi dir="ltr">{formatTime(c.startTime, { locale })}</bdi> - <bdi dir="ltr">{typeof c.endTime === 'number' ? formatTime(c.endTime, { locale }) : '?'}</bdi>
          </li>
        ))}
    </ul>
  );
}
