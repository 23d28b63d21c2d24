/**
 * Numbers in the user's chosen digits. Formatters are cached by locale and options: lists of
 * hundreds of rows reuse them. A web view that cannot write Arabic-Indic digits gets Western ones.
 */

import { logWarn } from '../log';
import { getNumberingSystem, type NumberingSystem } from '../preferences/numberingSystem';

let arabicNuSupported: boolean | undefined;

/** Whether the web view writes Arabic-Indic digits (1 in "ar-SY" is "١"); computed once. */
export function isArabicNuSupported(): boolean {
  if (arabicNuSupported === undefined) {
    try {
      arabicNuSupported = new Intl.NumberFormat('ar-SY').format(1) === '\u0661';
    } catch {
      arabicNuSupported = false;
      logWarn({
        context: 'number.isArabicNuSupported',
        message: 'Arabic-Indic numbering system not supported, falling back to Western',
      });
    }
  }
  return arabicNuSupported;
}

/** Test hook: forces the answer of isArabicNuSupported (undefined computes it again). */
export function setArabicNuSupportedForTests(value: boolean | undefined): void {
  arabicNuSupported = value;
}

/** "ar-SY-u-nu-<system>" for Arabic UI languages, "en-u-nu-<system>" otherwise. */
export function numberLocale(language: string, system: NumberingSystem): string {
  return `${language.startsWith('ar') ? 'ar-SY' : 'en'}-u-nu-${system}`;
}

/** A locale whose "-u-nu-arab" the web view cannot honour becomes "-u-nu-latn". */
export function effectiveLocale(locale: string): string {
  return locale.includes('-u-nu-arab') && !isArabicNuSupported() ? locale.replace('-u-nu-arab', '-u-nu-latn') : locale;
}

const numberFormats = new Map<string, Intl.NumberFormat>();

export function cachedNumberFormat(locale: string, options?: Intl.NumberFormatOptions): Intl.NumberFormat {
  const cacheKey = `${locale}|${options ? JSON.stringify(options) : ''}`;
  let format = numberFormats.get(cacheKey);
  if (!format) {
    format = new Intl.NumberFormat(locale, options);
    numberFormats.set(cacheKey, format);
  }
  return format;
}

/** The value in "ar-SY" digits of the system ("arab" falls back to "latn" where unsupported). */
export function formatNumber(value: number, system: NumberingSystem = getNumberingSystem()): string {
  const effective = system === 'arab' && isArabicNuSupported() ? 'arab' : 'latn';
  return cachedNumberFormat(effective === 'arab' ? 'ar-SY' : 'ar-SY-u-nu-latn').format(value);
}

/** The value formatted with the locale as given (only an unsupported "-u-nu-arab" is changed). */
export function formatNumberWithLocale(value: number, locale: string): string {
  return cachedNumberFormat(effectiveLocale(locale)).format(value);
}

/** The same without grouping separators (identifiers, years, PINs). */
export function formatNumberWithLocaleUngrouped(value: number, locale: string): string {
  return cachedNumberFormat(effectiveLocale(locale), { useGrouping: false }).format(value);
}

const ARABIC_INDIC_ZERO = 0x0660;

/**
 * A translated text whose numbers were put in as they are ("{{count}}"), with its digits in the
 * locale's numbering system: Arabic-Indic for a "-u-nu-arab" locale the web view can write,
 * unchanged otherwise. The count still chose the plural form; only the digits change.
 */
export function localDigits(text: string, locale: string): string {
  if (!effectiveLocale(locale).includes('-u-nu-arab')) return text;
  return text.replace(/[0-9]/g, (d) => String.fromCharCode(ARABIC_INDIC_ZERO + Number(d)));
}
