/** A date for the current language whose digits follow the numbering preference. */

import { useNumberLocale } from '../../i18n/hooks';
import { formatDateForLocale, type DateFormat, type DateInput } from '../../lib/locale/date';

export interface FormattedDateProps {
  value: DateInput;
  format?: DateFormat;
  className?: string;
}

export function FormattedDate({ value, format = 'long', className }: FormattedDateProps) {
  const locale = useNumberLocale();
  return <span className={className}>{formatDateForLocale(value, locale, format)}</span>;
}
