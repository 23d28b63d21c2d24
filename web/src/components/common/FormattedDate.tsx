/**
 * A date for the current language whose digits follow the numbering preference. `calendar`: the
 * value is a stored calendar date (no time of day), shown as that date in every time zone.
 */

import { useNumberLocale } from '../../i18n/hooks';
import { calendarDateAsLocal } from '../../lib/locale/calendarDate';
import { formatDateForLocale, type DateFormat, type DateInput } from '../../lib/locale/date';

export interface FormattedDateProps {
  value: DateInput;
  format?: DateFormat;
  className?: string;
  calendar?: boolean;
}

export function FormattedDate({ value, format = 'long', className, calendar = false }: FormattedDateProps) {
  const locale = useNumberLocale();
  const shown = calendar ? calendarDateAsLocal(value instanceof Date ? value.getTime() : value) : value;
  return <span className={className}>{formatDateForLocale(shown, locale, format)}</span>;
}
