/**
 * Everything the UI shows as a number, a size, a duration, a date or a time, in the UI language
 * and the numbering preference together: one object per (language, digits) pair, so that a screen
 * never picks a locale of its own ("ar-SY" in the English UI, Western digits beside Arabic-Indic
 * ones). Texts that carry digits of their own (relative day words, a translated sentence) have
 * them written in the preferred digits too. Identifiers (clinic and device ids, addresses, ports,
 * versions, PINs) are not numbers here: they are shown verbatim.
 */

import { calendarDateAsLocal } from './calendarDate';
import { cachedDateFormat, formatDateForLocale, formatRelativeTimeFromNow, formatTime, type DateFormat, type DateInput } from './date';
import { withLevantineMonth } from './months';
import { cachedNumberFormat, isArabicNuSupported, numberLocale } from './number';
import { getNumberingSystem, type NumberingSystem } from '../preferences/numberingSystem';

export type Translate = (key: string, options?: Record<string, unknown>) => string;

export interface UiFormat {
  /** "ar" or "en". */
  readonly language: 'ar' | 'en';
  /** The digits in force ("arab" only where the web view can write them). */
  readonly system: NumberingSystem;
  /** The number locale: "ar-SY-u-nu-arab", "en-u-nu-latn", … */
  readonly locale: string;
  /** A count or amount, grouped ("١٬٢٣٤", "1,234"). */
  number(value: number, options?: Intl.NumberFormatOptions): string;
  /** A share in percent, 0 to 100, whole ("٤٥٪", "45%"). */
  percent(value: number): string;
  /** A number without grouping: years, queue numbers. */
  digits(value: number): string;
  /** Every digit of a text (ASCII or Arabic-Indic) in the digits in force; nothing else changes. */
  digitsOf(text: string): string;
  /** A size in megabytes with one decimal, or gigabytes from 1 GiB on, with its translated unit. */
  fileSize(bytes: number, t: Translate): string;
  /** A length of time in whole seconds as the language words it ("٢١ دقيقة", "2 hours, 5 minutes"). */
  duration(seconds: number): string;
  /** A date: "long" (default), "full", "short" or "relative". */
  date(value: DateInput, style?: DateFormat): string;
  /** A stored calendar date (no time of day): the same day in every time zone. */
  calendarDate(value: number, style?: DateFormat): string;
  /** Hour and minute, 24-hour. */
  time(value: DateInput): string;
  /** A moment: its date (short, medium or long) and its time, 24-hour. */
  dateTime(value: DateInput, style?: 'short' | 'medium' | 'long'): string;
  /** How long ago a moment was: "just now", minutes, hours, then the relative day words. */
  relative(ms: number, now?: number): string;
}

const MIB = 1_048_576;
const GIB = 1_073_741_824;
const ARABIC_INDIC_ZERO = 0x0660;

/** Digits of a text in the given system: ASCII and Arabic-Indic digits both become that system's. */
export function digitsInSystem(text: string, system: NumberingSystem): string {
  if (system === 'arab') return text.replace(/[0-9]/g, (d) => String.fromCharCode(ARABIC_INDIC_ZERO + Number(d)));
  return text.replace(/[\u0660-\u0669]/g, (d) => String(d.charCodeAt(0) - ARABIC_INDIC_ZERO));
}

const listFormats = new Map<string, Intl.ListFormat>();
function unitList(locale: string, parts: string[]): string {
  let format = listFormats.get(locale);
  if (!format) {
    format = new Intl.ListFormat(locale, { type: 'unit', style: 'long' });
    listFormats.set(locale, format);
  }
  return format.format(parts);
}

function build(language: 'ar' | 'en', system: NumberingSystem): UiFormat {
  const locale = numberLocale(language, system);
  const arabic = language === 'ar';
  const unit = (value: number, name: string) => cachedNumberFormat(locale, { style: 'unit', unit: name, unitDisplay: 'long' }).format(value);
  const digitsOf = (text: string) => digitsInSystem(text, system);
  const format: UiFormat = {
    language,
    system,
    locale,
    number: (value, options) => cachedNumberFormat(locale, options).format(value),
    percent: (value) => cachedNumberFormat(locale, { style: 'percent', maximumFractionDigits: 0 }).format(value / 100),
    digits: (value) => cachedNumberFormat(locale, { useGrouping: false }).format(value),
    digitsOf,
    fileSize(bytes, t) {
      const safe = Math.max(0, bytes);
      const [amount, key] = safe >= GIB ? [safe / GIB, 'units.gigabytes'] : [safe / MIB, 'units.megabytes'];
      const shown = cachedNumberFormat(locale, { minimumFractionDigits: 1, maximumFractionDigits: 1 }).format(Math.round(amount * 10) / 10);
      return `${shown} ${t(key)}`;
    },
    duration(seconds) {
      const whole = Math.max(0, Math.floor(seconds));
      if (whole < 60) return unit(whole, 'second');
      if (whole < 3600) return unit(Math.floor(whole / 60), 'minute');
      const minutes = Math.floor((whole % 3600) / 60);
      const hours = unit(Math.floor(whole / 3600), 'hour');
      return minutes === 0 ? hours : unitList(locale, [hours, unit(minutes, 'minute')]);
    },
    date: (value, style = 'long') => formatDateForLocale(value, locale, style),
    calendarDate: (value, style = 'long') => format.date(calendarDateAsLocal(value), style),
    time: (value) => formatTime(value, { locale }),
    dateTime(value, style = 'medium') {
      const date = value instanceof Date ? value : new Date(value);
      const text = cachedDateFormat(locale, { dateStyle: style, timeStyle: 'short', hourCycle: 'h23' }).format(date);
      return arabic ? withLevantineMonth(text, date) : text;
    },
    relative: (ms, now = Date.now()) => formatRelativeTimeFromNow(ms, now, language, system),
  };
  return format;
}

const formats = new Map<string, UiFormat>();

/** The formatter of a UI language ("ar…" or anything else for English) and digits (the preference by default). */
export function uiFormat(language: string | undefined, system: NumberingSystem = getNumberingSystem()): UiFormat {
  const lang = language?.startsWith('ar') ? 'ar' : 'en';
  const effective: NumberingSystem = system === 'arab' && isArabicNuSupported() ? 'arab' : 'latn';
  const key = `${lang}|${effective}`;
  let format = formats.get(key);
  if (!format) {
    format = build(lang, effective);
    formats.set(key, format);
  }
  return format;
}

/**
 * A value put into a translated text: numbers in the UI's digits ("{{count}}" included: the count
 * still chose the plural form), grouped unless the placeholder asks for "{{year, digits}}"; a
 * share of 0 to 100 as a percentage with "{{value, percent}}" (the sign as the language writes
 * it). Everything else goes in as it is.
 */
export function interpolatedValue(value: unknown, format: string | undefined, language: string | undefined): unknown {
  if (typeof value !== 'number' || !Number.isFinite(value)) return value;
  const ui = uiFormat(language);
  if (format === 'digits') return ui.digits(value);
  if (format === 'percent') return ui.percent(value);
  return ui.number(value);
}
