/**
 * Dates and times for the clinic: Arabic output carries the Levantine month names, relative day
 * words follow the language, and every formatter is cached by its locale and options.
 */

import { withLevantineMonth } from './months';
import { effectiveLocale } from './number';
import { getNumberingSystem, type NumberingSystem } from '../preferences/numberingSystem';

export type DateInput = Date | number;
export type DateFormat = 'full' | 'long' | 'short' | 'relative';

const DAY_MS = 86_400_000;
const dateFormats = new Map<string, Intl.DateTimeFormat>();

export function cachedDateFormat(locale: string, options: Intl.DateTimeFormatOptions): Intl.DateTimeFormat {
  const cacheKey = `${locale}|${JSON.stringify(options)}`;
  let format = dateFormats.get(cacheKey);
  if (!format) {
    format = new Intl.DateTimeFormat(locale, options);
    dateFormats.set(cacheKey, format);
  }
  return format;
}

/**
 * Test hook: forgets the cached formatters. A formatter keeps the time zone in force when it was
 * made; a test that moves the process between zones starts each zone with fresh ones.
 */
export function clearDateFormatsForTests(): void {
  dateFormats.clear();
}

const relativeFormats = new Map<string, Intl.RelativeTimeFormat>();

function cachedRelativeFormat(locale: string): Intl.RelativeTimeFormat {
  let format = relativeFormats.get(locale);
  if (!format) {
    format = new Intl.RelativeTimeFormat(locale, { numeric: 'auto' });
    relativeFormats.set(locale, format);
  }
  return format;
}

function toDate(value: DateInput): Date {
  return value instanceof Date ? value : new Date(value);
}

function isArabicLocale(locale: string): boolean {
  return locale.toLowerCase().startsWith('ar');
}

function dateOptions(format: string, year: boolean, day: boolean): Intl.DateTimeFormatOptions {
  let options: Intl.DateTimeFormatOptions;
  if (format === 'full') options = { weekday: 'long', year: 'numeric', month: 'long', day: 'numeric' };
  else if (format === 'short') options = { year: 'numeric', month: 'numeric', day: 'numeric' };
  else options = { year: 'numeric', month: 'long', day: 'numeric' };
  if (!year) delete options.year;
  if (!day) delete options.day;
  return options;
}

function formatWithLocale(date: Date, locale: string, format: string, year = true, day = true): string {
  const text = cachedDateFormat(effectiveLocale(locale), dateOptions(format, year, day)).format(date);
  return isArabicLocale(locale) ? withLevantineMonth(text, date) : text;
}

function localMidnight(date: Date): number {
  return new Date(date.getFullYear(), date.getMonth(), date.getDate()).getTime();
}

/** A count of days in the digits of a locale: Arabic-Indic for a "-u-nu-arab" one the web view can write. */
function dayCount(days: number, locale: string): string {
  const text = String(days);
  return effectiveLocale(locale).includes('-u-nu-arab') ? text.replace(/[0-9]/g, (d) => String.fromCharCode(0x0660 + Number(d))) : text;
}

/**
 * Relative day words: Arabic counts whole calendar days between local midnights (up to a week,
 * then the long date); English rounds the difference in milliseconds to days. The count is
 * written in the digits of the locale's "-u-nu-" part (Western without one).
 */
export function relativeDayWords(value: DateInput, language: string, now: DateInput = Date.now()): string {
  const date = toDate(value);
  const today = toDate(now);
  if (isArabicLocale(language)) {
    const days = Math.round((localMidnight(date) - localMidnight(today)) / DAY_MS);
    if (days === 0) return 'اليوم';
    if (days === -1) return 'أمس';
    if (days === 1) return 'غدًا';
    if (days >= -7 && days <= -2) return `منذ ${dayCount(-days, language)} أيام`;
    if (days >= 2 && days <= 7) return `بعد ${dayCount(days, language)} أيام`;
    return formatWithLocale(date, language.includes('-') ? language : 'ar-SY', 'long');
  }
  const days = Math.round((date.getTime() - today.getTime()) / DAY_MS);
  if (days === 0) return 'Today';
  if (days === -1) return 'Yesterday';
  if (days === 1) return 'Tomorrow';
  return days < 0 ? `${dayCount(-days, language)} days ago` : `in ${dayCount(days, language)} days`;
}

export interface FormatDateOptions {
  format?: DateFormat | string;
  locale?: string;
  year?: boolean;
  day?: boolean;
}

/** A date in "full", "long" (the default), "short" or "relative" form; locale "ar-SY" by default. */
export function formatDate(value: DateInput, options: FormatDateOptions = {}): string {
  const { format = 'long', locale = 'ar-SY', year = true, day = true } = options;
  const date = toDate(value);
  if (format === 'relative') return relativeDayWords(date, locale);
  return formatWithLocale(date, locale, format, year, day);
}

export interface FormatTimeOptions {
  locale?: string;
  hour12?: boolean;
}

/** Two-digit hour and minute, 24-hour unless hour12 is asked for. */
export function formatTime(value: DateInput, options: FormatTimeOptions = {}): string {
  const { locale = 'ar-SY', hour12 = false } = options;
  return cachedDateFormat(effectiveLocale(locale), { hour: '2-digit', minute: '2-digit', hour12 }).format(toDate(value));
}

function fixedArabic(value: DateInput, options: Intl.DateTimeFormatOptions): string {
  const date = toDate(value);
  return withLevantineMonth(cachedDateFormat('ar-SY', options).format(date), date);
}

/** Medium date with short time, "ar-SY". */
export function formatArabicDateTimeMedium(value: DateInput): string {
  return fixedArabic(value, { dateStyle: 'medium', timeStyle: 'short' });
}

/** Long date with short time, "ar-SY". */
export function formatArabicDateTimeLong(value: DateInput): string {
  return fixedArabic(value, { dateStyle: 'long', timeStyle: 'short' });
}

/** Medium date alone, "ar-SY". */
export function formatArabicDateMedium(value: DateInput): string {
  return fixedArabic(value, { dateStyle: 'medium' });
}

/** A date for a locale: digits follow its "-u-nu-" part; "relative" gives the relative day words. */
export function formatDateForLocale(value: DateInput, locale: string, style: DateFormat = 'long'): string {
  const date = toDate(value);
  if (style === 'relative') return relativeDayWords(date, isArabicLocale(locale) ? locale : 'en');
  return formatWithLocale(date, locale, style);
}

/**
 * The web view's own language (not the UI language), for the relative time from now. WebKitGTK
 * reports a POSIX locale's name as it stands ("C" under LANG=C.UTF-8), which Intl refuses with a
 * RangeError; such a name counts as English.
 */
export function webViewLanguage(): string {
  const language = typeof navigator !== 'undefined' ? navigator.language : '';
  return usableLanguageTag(language) ?? 'en';
}

/** The tag itself when Intl accepts it as a language tag, else null. */
export function usableLanguageTag(tag: string | null | undefined): string | null {
  if (!tag) return null;
  try {
    return Intl.getCanonicalLocales(tag).length > 0 ? tag : null;
  } catch {
    return null;
  }
}

/** A language tag with the digits of a numbering system ("ar" and "arab" give "ar-u-nu-arab"). */
function withNumbering(language: string, system: NumberingSystem): string {
  return effectiveLocale(language.includes('-u-') ? language : `${language}-u-nu-${system}`);
}

/**
 * How long ago a moment was: "Just now" under a minute, then minutes and hours in the platform's
 * relative-time wording, from a day on the relative day words; in the language given (the web
 * view's by default) and the digits of the numbering preference.
 */
export function formatRelativeTimeFromNow(
  ms: number,
  now: number = Date.now(),
  language: string = webViewLanguage(),
  system: NumberingSystem = getNumberingSystem(),
): string {
  const arabic = isArabicLocale(language);
  const locale = withNumbering(language, system);
  const age = now - ms;
  if (Math.round(age / 1000) < 60) return arabic ? 'الآن' : 'Just now';
  const minutes = Math.round(age / 60_000);
  if (minutes < 60) return cachedRelativeFormat(locale).format(-minutes, 'minute');
  const hours = Math.round(age / 3_600_000);
  if (hours < 24) return cachedRelativeFormat(locale).format(-hours, 'hour');
  return relativeDayWords(ms, withNumbering(arabic ? 'ar-SY' : 'en', system), now);
}
