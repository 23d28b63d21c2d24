import { afterEach, describe, expect, it, vi } from 'vitest';
import {
  formatArabicDateMedium,
  formatArabicDateTimeLong,
  formatDate,
  formatDateForLocale,
  formatRelativeTimeFromNow,
  formatTime,
  relativeDayWords,
  webViewLanguage,
} from '../../src/lib/locale/date';
import { lastSeenText } from '../../src/components/sync/DeviceList';
import { formatMonth, withLevantineMonth } from '../../src/lib/locale/months';
import {
  effectiveLocale,
  formatNumber,
  formatNumberWithLocale,
  formatNumberWithLocaleUngrouped,
  isArabicNuSupported,
  numberLocale,
  setArabicNuSupportedForTests,
} from '../../src/lib/locale/number';
import { arabicValidatorMessage, validatorMessage } from '../../src/lib/locale/validatorMessages';

afterEach(() => {
  setArabicNuSupportedForTests(undefined);
  vi.restoreAllMocks();
  vi.unstubAllGlobals();
});

describe('numbers', () => {
  it('writes Arabic-Indic or Western digits by preference, whatever the UI language', () => {
    expect(isArabicNuSupported()).toBe(true);
    expect(formatNumber(1234, 'arab')).toBe('١٬٢٣٤');
    expect(formatNumber(1234, 'latn')).toBe('1,234');
  });

  it('falls back to Western digits where the web view cannot write Arabic-Indic ones', () => {
    setArabicNuSupportedForTests(false);
    expect(formatNumber(1234, 'arab')).toBe('1,234');
    expect(effectiveLocale('ar-SY-u-nu-arab')).toBe('ar-SY-u-nu-latn');
    expect(formatNumberWithLocale(7, 'ar-SY-u-nu-arab')).toBe('7');
  });

  it('builds the number locale of a language and system', () => {
    expect(numberLocale('ar', 'arab')).toBe('ar-SY-u-nu-arab');
    expect(numberLocale('en', 'latn')).toBe('en-u-nu-latn');
    expect(numberLocale('en', 'arab')).toBe('en-u-nu-arab');
    expect(formatNumberWithLocale(1234, 'en-u-nu-arab')).toBe('١٬٢٣٤');
    expect(formatNumberWithLocaleUngrouped(2024, 'ar-SY-u-nu-arab')).toBe('٢٠٢٤');
  });
});

describe('month names', () => {
  it('gives the Levantine names and an empty text for an index out of range', () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    expect(formatMonth(0)).toBe('كانون الثاني');
    expect(formatMonth(9, 'short')).toBe('تشرين١');
    expect(formatMonth(11, 'short')).toBe('كانون١');
    expect(formatMonth(12)).toBe('');
    expect(formatMonth(-1)).toBe('');
    expect(warn).toHaveBeenCalledWith('[Morvid]', { context: 'formatMonth', error: 'Invalid month index', monthIndex: 12 });
  });

  it('puts the Levantine name into Arabic dates even where the locale writes another one', () => {
    const january = new Date(2024, 0, 15);
    expect(new Intl.DateTimeFormat('ar', { month: 'long' }).format(january)).toBe('يناير');
    expect(formatDate(january, { format: 'long', locale: 'ar' })).toContain('كانون الثاني');
    expect(formatDate(january, { format: 'long', locale: 'ar' })).not.toContain('يناير');
    expect(formatDate(new Date(2024, 10, 3), { format: 'long', locale: 'ar-EG' })).toContain('تشرين الثاني');
    // A wrong Levantine name already in the text is replaced by the right one.
    expect(withLevantineMonth('٥ شباط ٢٠٢٤', new Date(2024, 2, 5))).toBe('٥ آذار ٢٠٢٤');
    expect(withLevantineMonth('no month', january)).toBe('no month');
  });

  it('leaves English dates alone', () => {
    expect(formatDate(new Date(2024, 0, 15), { format: 'long', locale: 'en-US' })).toBe('January 15, 2024');
  });
});

describe('dates and times', () => {
  const date = new Date(2024, 3, 9, 14, 5);

  it('formats the named formats, with year or day left out on request', () => {
    expect(formatDate(date, { format: 'full', locale: 'en-US' })).toBe('Tuesday, April 9, 2024');
    expect(formatDate(date, { format: 'short', locale: 'en-US' })).toBe('4/9/2024');
    expect(formatDate(date, { format: 'other', locale: 'en-US' })).toBe('April 9, 2024');
    expect(formatDate(date, { locale: 'en-US', year: false })).toBe('April 9');
    expect(formatDate(date, { locale: 'en-US', day: false })).toBe('April 2024');
    expect(formatDate(date)).toContain('نيسان');
  });

  it('gives digits by the locale of the numbering preference', () => {
    expect(formatDateForLocale(date, 'ar-SY-u-nu-latn', 'long')).toBe('9 نيسان 2024');
    expect(formatDateForLocale(date, 'ar-SY-u-nu-arab', 'long')).toBe('٩ نيسان ٢٠٢٤');
    expect(formatArabicDateMedium(date)).toContain('٢٠٢٤');
    expect(formatArabicDateTimeLong(date)).toContain('نيسان');
  });

  it('writes times on the 24-hour clock unless asked otherwise', () => {
    expect(formatTime(date, { locale: 'en-GB' })).toBe('14:05');
    expect(formatTime(date, { locale: 'ar-SY-u-nu-latn' })).toBe('14:05');
    expect(formatTime(date, { locale: 'en-US', hour12: true })).toBe('02:05 PM');
  });

  it('uses relative day words up to a week, then the long date', () => {
    const now = new Date(2024, 3, 20, 10, 0);
    const daysAgo = (n: number) => new Date(2024, 3, 20 - n, 23, 0);
    expect(relativeDayWords(daysAgo(0), 'ar', now)).toBe('اليوم');
    expect(relativeDayWords(daysAgo(1), 'ar', now)).toBe('أمس');
    expect(relativeDayWords(daysAgo(-1), 'ar', now)).toBe('غدًا');
    expect(relativeDayWords(daysAgo(7), 'ar', now)).toBe('منذ 7 أيام');
    expect(relativeDayWords(daysAgo(-3), 'ar', now)).toBe('بعد 3 أيام');
    expect(relativeDayWords(daysAgo(8), 'ar', now)).toBe(formatDate(daysAgo(8), { format: 'long' }));
    expect(relativeDayWords(daysAgo(8), 'ar', now)).toContain('نيسان');
    expect(relativeDayWords(new Date(2024, 3, 20, 9), 'en', now)).toBe('Today');
    expect(relativeDayWords(new Date(2024, 3, 19, 10), 'en', now)).toBe('Yesterday');
    expect(relativeDayWords(new Date(2024, 3, 17, 10), 'en', now)).toBe('3 days ago');
    expect(relativeDayWords(new Date(2024, 3, 30, 10), 'en', now)).toBe('in 10 days');
  });

  it('tells how long ago a moment was in the web view language', () => {
    const now = Date.UTC(2024, 3, 20, 12);
    expect(formatRelativeTimeFromNow(now - 30_000, now, 'en-US')).toBe('Just now');
    expect(formatRelativeTimeFromNow(now - 30_000, now, 'ar')).toBe('الآن');
    expect(formatRelativeTimeFromNow(now - 5 * 60_000, now, 'en-US')).toBe('5 minutes ago');
    expect(formatRelativeTimeFromNow(now - 3 * 3_600_000, now, 'en-US')).toBe('3 hours ago');
    expect(formatRelativeTimeFromNow(now - 3 * 86_400_000, now, 'en-US')).toBe('3 days ago');
    expect(formatRelativeTimeFromNow(now - 3 * 86_400_000, now, 'ar-SY')).toBe('منذ 3 أيام');
    expect(formatRelativeTimeFromNow(now - 5 * 60_000, now, 'ar')).toMatch(/دقائق|دقيقة/);
  });

  // WebKitGTK gives a POSIX locale's bare name ("C" under LANG=C.UTF-8): the device list's "last
  // seen" once threw a RangeError there and took the settings page down.
  it.each([
    ['C', 'en'],
    ['', 'en'],
    ['en-US', 'en-US'],
    ['ar-SY', 'ar-SY'],
  ])('takes the web view language %j as %j', (reported, used) => {
    vi.stubGlobal('navigator', { language: reported });
    expect(webViewLanguage()).toBe(used);
    const now = Date.UTC(2024, 3, 20, 12);
    expect(() => formatRelativeTimeFromNow(now - 5 * 60_000, now)).not.toThrow();
    expect(() => lastSeenText(now - 2 * 86_400_000, now)).not.toThrow();
    expect(lastSeenText(now - 5 * 60_000, now)).toBe(formatRelativeTimeFromNow(now - 5 * 60_000, now, used));
  });
});

describe('Arabic validator messages', () => {
  it.each([
    [{ code: 'invalid_type' }, 'قيمة غير صالحة'],
    [{ code: 'invalid_string' }, 'نص غير صالح'],
    [{ code: 'too_small', minimum: 3 }, 'يجب أن يكون النص 3 أحرف على الأقل'],
    [{ code: 'too_small', type: 'string', minimum: 2 }, 'يجب أن يكون النص 2 أحرف على الأقل'],
    [{ code: 'too_big', type: 'string', maximum: 50 }, 'يجب ألا يتجاوز النص 50 أحرف'],
    [{ code: 'too_small', type: 'number', minimum: 0 }, 'يجب أن يكون الرقم 0 على الأقل'],
    [{ code: 'too_big', type: 'number', maximum: 120 }, 'يجب ألا يتجاوز الرقم 120'],
    [{ code: 'too_small', type: 'array', minimum: 1 }, 'يجب أن تحتوي القائمة على 1 عناصر على الأقل'],
    [{ code: 'too_big', type: 'array', maximum: 5 }, 'يجب ألا تتجاوز القائمة 5 عناصر'],
    [{ code: 'too_small', type: 'date', minimum: 1 }, 'يجب أن يكون 1 على الأقل'],
    [{ code: 'too_big', type: 'date', maximum: 9 }, 'يجب ألا يتجاوز 9'],
    [{ code: 'invalid_enum' }, 'اختر قيمة صالحة'],
    [{ code: 'invalid_email' }, 'بريد إلكتروني غير صالح'],
    [{ code: 'invalid_url' }, 'رابط غير صالح'],
    [{ code: 'invalid_date' }, 'تاريخ غير صالح'],
    [{ code: 'required' }, 'هذا الحقل مطلوب'],
    [{ code: 'custom' }, 'قيمة غير صالحة'],
    [{ code: 'toString' }, 'قيمة غير صالحة'],
  ])('%o -> %s', (issue, message) => {
    expect(arabicValidatorMessage(issue)).toBe(message);
  });

  it('is used only when the UI language is Arabic', () => {
    expect(validatorMessage({ code: 'required' }, 'ar')).toBe('هذا الحقل مطلوب');
    expect(validatorMessage({ code: 'required' }, 'en')).toBeUndefined();
  });
});
