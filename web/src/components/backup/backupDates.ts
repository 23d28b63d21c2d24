/** Dates and sizes as the backup screens show them. */

import type { TFunction } from 'i18next';
import { cachedDateFormat } from '../../lib/locale/date';
import { effectiveLocale, formatNumberWithLocale } from '../../lib/locale/number';

/** Long date and 24-hour time. */
export function backupDateTime(ms: number, locale: string): string {
  return cachedDateFormat(locale, { dateStyle: 'long', timeStyle: 'short', hourCycle: 'h23' }).format(ms);
}

/** Long date and short time. */
export function backupDateShortTime(ms: number, locale: string): string {
  return cachedDateFormat(locale, { dateStyle: 'long', timeStyle: 'short', hourCycle: 'h23' }).format(ms);
}

export function backupDateMedium(ms: number, locale: string): string {
  return cachedDateFormat(locale, { dateStyle: 'medium' }).format(ms);
}

/** Bytes as megabytes with one decimal, in the UI's language and digits. */
export function sizeInMegabytes(bytes: number, locale: string): string {
  return new Intl.NumberFormat(effectiveLocale(locale), { minimumFractionDigits: 1, maximumFractionDigits: 1 }).format(Math.round((bytes / 1_048_576) * 10) / 10);
}

/**
 * A backup's facts under its date: the database version change when the backup was written across
 * one ("from version 10 to 11"; nothing when both are the same), then its size.
 */
export function backupFacts(t: TFunction, entry: { migrationContext: { fromSchemaVersion: number; toSchemaVersion: number }; sizeBytes: number }, locale: string): string {
  const { fromSchemaVersion: from, toSchemaVersion: to } = entry.migrationContext;
  const size = `${sizeInMegabytes(entry.sizeBytes, locale)} ${t('units.megabytes')}`;
  if (from === to) return size;
  const number = (n: number) => formatNumberWithLocale(n, locale);
  return `${t('backup.schemaChange', { from: number(from), to: number(to) })} · ${size}`;
}

/** Short date and 24-hour time. */
export function backupDateTimeShort(ms: number, locale: string): string {
  return cachedDateFormat(locale, { dateStyle: 'short', timeStyle: 'short', hourCycle: 'h23' }).format(ms);
}
