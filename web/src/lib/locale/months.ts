/** Levantine month names, the ones the clinics' staff read ("كانون الثاني", "شباط", …). */

import { logWarn } from '../log';

export const LEVANTINE_MONTHS_LONG = [
  'كانون الثاني',
  'شباط',
  'آذار',
  'نيسان',
  'أيار',
  'حزيران',
  'تموز',
  'آب',
  'أيلول',
  'تشرين الأول',
  'تشرين الثاني',
  'كانون الأول',
] as const;

/** The short names carry the Arabic-Indic digits one and two. */
export const LEVANTINE_MONTHS_SHORT = [
  'كانون٢',
  'شباط',
  'آذار',
  'نيسان',
  'أيار',
  'حزيران',
  'تموز',
  'آب',
  'أيلول',
  'تشرين١',
  'تشرين٢',
  'كانون١',
] as const;

/** The Levantine name of a month index 0-11; an index out of range gives "" and a log line. */
export function formatMonth(monthIndex: number, style: 'long' | 'short' = 'long'): string {
  if (!Number.isInteger(monthIndex) || monthIndex < 0 || monthIndex > 11) {
    logWarn({ context: 'formatMonth', error: 'Invalid month index', monthIndex });
    return '';
  }
  return (style === 'short' ? LEVANTINE_MONTHS_SHORT : LEVANTINE_MONTHS_LONG)[monthIndex];
}

const genericArabicMonth = new Map<number, string>();

function genericArabicMonthName(date: Date): string {
  const month = date.getMonth();
  let name = genericArabicMonth.get(month);
  if (name === undefined) {
    name = new Intl.DateTimeFormat('ar', { month: 'long' }).format(date);
    genericArabicMonth.set(month, name);
  }
  return name;
}

/**
 * Puts the Levantine month name of the date into an Arabic date text: a Levantine name already
 * there (the first found, in month order) is replaced by the right one; otherwise the generic
 * Arabic name of the date's month is replaced when the text holds it.
 */
export function withLevantineMonth(text: string, date: Date): string {
  const levantine = LEVANTINE_MONTHS_LONG[date.getMonth()];
  for (const name of LEVANTINE_MONTHS_LONG) {
    if (text.includes(name)) return text.replace(name, levantine);
  }
  const generic = genericArabicMonthName(date);
  if (generic !== levantine && text.includes(generic)) return text.replace(generic, levantine);
  return text;
}
