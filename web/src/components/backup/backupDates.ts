/** Dates and sizes as the backup screens show them. */

import { cachedDateFormat } from '../../lib/locale/date';

/** Long date and 24-hour time. */
export function backupDateTime(ms: number, locale: string): string {
  return cachedDateFormat(locale, { dateStyle: 'long', timeStyle: 'short', hourCycle: 'h23' }).format(ms);
}

/** Long date and short time. */
export function backupDateShortTime(ms: number, locale: string): string {
  return cachedDateFormat(locale, { dateStyle: 'long', timeStyle: 'short' }).format(ms);
}

export function backupDateMedium(ms: number, locale: string): string {
  return cachedDateFormat(locale, { dateStyle: 'medium' }).format(ms);
}

/** Bytes as megabytes with one decimal, in Arabic-Indic digits. */
export function sizeInMegabytes(bytes: number): string {
  return new Intl.NumberFormat('ar-u-nu-arab', { minimumFractionDigits: 1, maximumFractionDigits: 1 }).format(Math.round((bytes / 1_048_576) * 10) / 10);
}

/** Short date and 24-hour time. */
export function backupDateTimeShort(ms: number, locale: string): string {
  return cachedDateFormat(locale, { dateStyle: 'short', timeStyle: 'short', hourCycle: 'h23' }).format(ms);
}
