import { describe, expect, it } from 'vitest';
import {
  applyInputPreset,
  boundedIntegerField,
  buildSearchTokens,
  computePhoneLastFour,
  containsArabic,
  digitsOnly,
  digitsOnlyInput,
  moneyField,
  normalizeArabic,
  normalizePhone,
  parseYearText,
  toAsciiDigits,
  toYearNumber,
} from '../../src/lib/normalize';

describe('toAsciiDigits', () => {
  it.each([
    ['٠١٢٣٤٥٦٧٨٩', '0123456789'],
    ['عمر ٣٥', 'عمر 35'],
    ['۱۲۳', '۱۲۳'], // Persian digits are not converted
    ['abc 12', 'abc 12'],
    ['', ''],
  ])('%s -> %s', (input, expected) => {
    expect(toAsciiDigits(input)).toBe(expected);
  });
});

describe('normalizeArabic', () => {
  it.each([
    ['shadda and short vowels', 'مُحَمَّد', 'محمد'],
    ['tanwin', 'كتابٌ', 'كتاب'],
    ['alef with hamza above', 'أحمد', 'احمد'],
    ['alef with hamza below', 'إبراهيم', 'ابراهيم'],
    ['alef with madda', 'آمنة', 'امنه'],
    ['decomposed alef + combining hamza', 'ا\u0654حمد', 'احمد'],
    ['decomposed alef + combining maddah', 'ا\u0653منه', 'امنه'],
    ['teh marbuta', 'فاطمة', 'فاطمه'],
    ['tatweel', 'محـــمد', 'محمد'],
    ['Arabic-Indic digits in a name', 'علي ٢', 'علي 2'],
    ['Persian digits stay in names', 'علي ۲', 'علي ۲'],
    ['Latin lower-cased, inner spaces kept', '  Omar  KHALED ', 'omar  khaled'],
    ['only spaces and diacritics', ' \u064E\u0651 \u0650 ', ''],
    ['alef maksura, wasla, superscript alef, hamza forms untouched', 'مصطفى ٱ\u0670ءؤئ', 'مصطفى ٱ\u0670ءؤئ'],
    ['line terminators trimmed', '\n\u2028سارة\u00A0', 'ساره'],
  ])('%s', (_label, input, expected) => {
    expect(normalizeArabic(input)).toBe(expected);
  });

  it('makes the marked, hamza and teh-marbuta spellings equal to the plain ones', () => {
    expect(normalizeArabic('أُسَامَة')).toBe(normalizeArabic('اسامه'));
    expect(normalizeArabic('خــالــد')).toBe(normalizeArabic('خالد'));
  });
});

describe('normalizePhone', () => {
  it.each([
    ['00963 944 123 456', '0944123456'],
    ['0963944123456', '0944123456'],
    ['963944123456', '0944123456'],
    ['+963 944 123 456', '0944123456'],
    ['+963-944-123-456', '0944123456'],
    ['944123456', '0944123456'],
    ['0944123456', '0944123456'],
    ['٠٩٤٤١٢٣٤٥٦', '0944123456'],
    ['+٩٦٣ ٩٤٤ ١٢٣ ٤٥٦', '0944123456'],
    ['123456', '123456'], // fewer than 7 digits: unchanged
    ['964944123456', '964944123456'], // 12 digits not beginning 963
    ['(011) 222-3344', '0112223344'],
    ['۰۹۴۴۱۲۳۴۵۶', ''], // Persian digits vanish from phones
    ['', ''],
  ])('%s -> %s', (input, expected) => {
    expect(normalizePhone(input)).toBe(expected);
  });

  it('gives the empty text for an absent phone', () => {
    expect(normalizePhone(undefined)).toBe('');
    expect(normalizePhone(null)).toBe('');
  });
});

describe('digitsOnly, computePhoneLastFour, buildSearchTokens', () => {
  it('keeps international prefix digits (unlike normalizePhone)', () => {
    expect(digitsOnly('+963 944 123 456')).toBe('963944123456');
    expect(digitsOnly(1985)).toBe('1985');
    expect(digitsOnly(undefined)).toBe('');
  });

  it.each([
    ['0944123456', '3456'],
    ['٠٩٤٤١٢٣٤٥٦', '3456'],
    ['12', '12'],
    ['', ''],
  ])('computePhoneLastFour(%s) = %s', (input, expected) => {
    expect(computePhoneLastFour(input)).toBe(expected);
  });

  it('computePhoneLastFour of an absent phone is empty', () => {
    expect(computePhoneLastFour(undefined)).toBe('');
  });

  it('joins the present names with one space and folds them', () => {
    expect(buildSearchTokens('أحمد', 'مُحَمَّد', 'فاطمة')).toBe('احمد محمد فاطمه');
    expect(buildSearchTokens('Omar', undefined, '')).toBe('omar');
    expect(buildSearchTokens('', null, 'سارة')).toBe('ساره');
  });
});

describe('years', () => {
  it.each<[unknown, string, number]>([
    ['١٩٨٥', '1985', 1985],
    ['1985.0', '1985', 1985],
    [' 1990.75 ', '1990', 1990],
    [1985.9, '1985', 1985],
    ['no year', '', 0],
    ['۱۹۸۵', '', 0], // Persian digits vanish
    [undefined, '', 0],
  ])('%s', (input, text, year) => {
    expect(parseYearText(input)).toBe(text);
    expect(toYearNumber(input)).toBe(year);
  });

  it('toYearNumber of a non-finite number is 0', () => {
    expect(toYearNumber(Number.NaN)).toBe(0);
    expect(toYearNumber(Number.POSITIVE_INFINITY)).toBe(0);
    expect(toYearNumber(-3.7)).toBe(-3);
  });
});

describe('containsArabic', () => {
  it.each([
    ['Omar', false],
    ['عمر', true],
    ['123 ٤', true],
    ['', false],
  ])('%s -> %s', (input, expected) => {
    expect(containsArabic(input)).toBe(expected);
  });
});

describe('moneyField (whole units before a decimal separator)', () => {
  it.each<[unknown, number | null]>([
    [undefined, null],
    [null, null],
    ['', null],
    ['abc', null],
    [1500, 1500],
    [12.99, 12],
    [-1, null],
    [Number.NaN, null],
    ['١٥٠٠', 1500],
    ['1,500', 1500],
    ['12.50', 12],
    ['١٢٫٥٠', 12],
    ['25,000.75 ل.س', 25000],
  ])('%s -> %s', (input, expected) => {
    expect(moneyField(input)).toBe(expected);
  });
});

describe('boundedIntegerField', () => {
  const duration = boundedIntegerField(5, 480);
  it.each<[unknown, boolean, number | null]>([
    [30, true, 30],
    ['٣٠', true, 30],
    ['480', true, 480],
    [4, false, 4],
    ['481', false, 481],
    [12.5, false, 12.5],
    ['', false, null],
    ['abc', false, null],
  ])('%s', (input, ok, value) => {
    expect(duration(input)).toEqual({ ok, value });
  });
});

describe('input presets', () => {
  it('applies the named preset', () => {
    expect(applyInputPreset('arabic-digits', '٤٢')).toBe('42');
    expect(applyInputPreset('arabic-digits', '')).toBe('');
    expect(applyInputPreset('phone', '+963 944 123 456')).toBe('0944123456');
    expect(applyInputPreset('currency', '١٬٥٠٠')).toBe(1500);
    expect(applyInputPreset('currency', '12.5')).toBe(12);
    expect(applyInputPreset('currency', '')).toBe(0);
  });

  it('the digits-only variant keeps digits up to the maximum length', () => {
    expect(digitsOnlyInput('arabic-digits', '١٢a٣٤٥٦٧', 6)).toBe('123456');
    expect(digitsOnlyInput('arabic-digits', '12', 6)).toBe('12');
  });
});
