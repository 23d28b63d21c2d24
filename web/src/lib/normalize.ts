/**
 * Arabic text and phone normalisation: the one set of pure text functions through which patient
 * names, phones and years are stored, indexed, searched and compared.
 *
 * The page and the import worker both import this module, so the derived fields written by either
 * (search tokens, last four phone digits, the duplicate blind index) are byte-identical. Keep it
 * free of DOM and database imports so that a worker can load it.
 */

const ARABIC_INDIC_ZERO = 0x0660;
const ARABIC_INDIC_NINE = 0x0669;

/** Arabic-Indic digits U+0660–U+0669 become ASCII digits; Persian digits U+06F0–U+06F9 do not. */
export function toAsciiDigits(text: string): string {
  let out = '';
  for (const ch of text) {
    const code = ch.charCodeAt(0);
    out += code >= ARABIC_INDIC_ZERO && code <= ARABIC_INDIC_NINE ? String.fromCharCode(0x30 + code - ARABIC_INDIC_ZERO) : ch;
  }
  return out;
}

// Tanwin, short vowels, shadda, sukun, combining maddah and hamza, and the further marks of that stretch.
const DIACRITICS = /[\u064B-\u065F]/g;
const HAMZA_ALEFS = /[\u0622\u0623\u0625]/g;
const TEH_MARBUTA = /\u0629/g;
const TATWEEL = /\u0640/g;

/**
 * Folds a name for comparison. The order matters: marks are removed before the alef forms are
 * folded, so a decomposed alef + combining hamza also ends as a bare alef.
 */
export function normalizeArabic(text: string): string {
  let t = text.replace(DIACRITICS, '');
  t = t.replace(HAMZA_ALEFS, '\u0627');
  t = t.replace(TEH_MARBUTA, '\u0647');
  t = t.replace(TATWEEL, '');
  t = toAsciiDigits(t);
  t = t.toLowerCase();
  return t.trim();
}

function valueText(value: unknown): string {
  return typeof value === 'string' ? value : String(value);
}

function asciiDigitsOf(text: string): string {
  return toAsciiDigits(text).replace(/[^0-9]/g, '');
}

/** The ASCII digits of a value's text after digit folding; no prefix folding. */
export function digitsOnly(value: unknown): string {
  if (value === undefined || value === null) return '';
  return asciiDigitsOf(valueText(value));
}

/** Digits-only phone; Syrian international prefixes (00963, 0963, 963) and a missing leading 0 fold to the national form. */
export function normalizePhone(phone: string | null | undefined): string {
  if (phone === undefined || phone === null || phone === '') return '';
  const t = asciiDigitsOf(phone);
  if (t.length < 7) return t;
  if (t.length === 14 && t.startsWith('00963')) return '0' + t.slice(5);
  if (t.length === 13 && t.startsWith('0963')) return '0' + t.slice(4);
  if (t.length === 12 && t.startsWith('963')) return '0' + t.slice(3);
  if (t.length === 9 && t.startsWith('9')) return '0' + t;
  return t;
}

/** Full name, father's and mother's name, joined by one space and folded. */
export function buildSearchTokens(
  fullName: string | null | undefined,
  fatherName?: string | null,
  motherName?: string | null,
): string {
  const parts = [fullName, fatherName, motherName].filter((p): p is string => typeof p === 'string' && p !== '');
  return normalizeArabic(parts.join(' '));
}

/** The last four digits of a phone after digit folding (all of them when fewer); empty when absent. */
export function computePhoneLastFour(phone: string | null | undefined): string {
  if (phone === undefined || phone === null || phone === '') return '';
  return asciiDigitsOf(phone).slice(-4);
}

/** The digits of a year's integer part; a spreadsheet cell like "1985.0" gives "1985". */
export function parseYearText(value: unknown): string {
  if (value === undefined || value === null) return '';
  let t = toAsciiDigits(valueText(value).trim());
  const stop = t.indexOf('.');
  if (stop >= 0) t = t.slice(0, stop);
  return t.replace(/[^0-9]/g, '');
}

/** An integer year, 0 when none can be read. */
export function toYearNumber(value: unknown): number {
  if (value === undefined || value === null) return 0;
  if (typeof value === 'number') return Number.isFinite(value) ? Math.trunc(value) : 0;
  const digits = parseYearText(value);
  return digits === '' ? 0 : parseInt(digits, 10);
}

/** True when the text holds a character of the Arabic block U+0600–U+06FF. */
export function containsArabic(text: string): boolean {
  return /[\u0600-\u06FF]/.test(text);
}

// Decimal separators of typed amounts: the full stop and the Arabic decimal separator.
const DECIMAL_SEPARATOR = /[.\u066B]/;

/**
 * Whole units of a typed amount: digits are folded, the part from the first decimal separator on is
 * dropped ("12.50" is 12, not 1250), and group separators and other characters vanish.
 * Null when no digit remains.
 */
function typedAmountDigits(text: string): string {
  const folded = toAsciiDigits(text);
  const cut = folded.search(DECIMAL_SEPARATOR);
  return (cut >= 0 ? folded.slice(0, cut) : folded).replace(/[^0-9]/g, '');
}

/** Schema rule for an optional amount typed as text or given as a number; null when absent or unreadable. */
export function moneyField(value: unknown): number | null {
  if (value === undefined || value === null) return null;
  if (typeof value === 'number') return Number.isFinite(value) && value >= 0 ? Math.floor(value) : null;
  if (typeof value !== 'string' || value === '') return null;
  const digits = typedAmountDigits(value);
  return digits === '' ? null : parseInt(digits, 10);
}

export type BoundedIntegerResult = { ok: true; value: number } | { ok: false; value: number | null };

/**
 * Schema rule for an integer typed as text: a number passes as it is, text is folded to its digits
 * (the empty result is not a number); the value must be an integer from minimum to maximum.
 */
export function boundedIntegerField(minimum: number, maximum: number): (value: unknown) => BoundedIntegerResult {
  return (value) => {
    let n: number | null = null;
    if (typeof value === 'number') n = value;
    else if (typeof value === 'string') {
      const digits = asciiDigitsOf(value);
      n = digits === '' ? null : parseInt(digits, 10);
    }
    if (n === null || !Number.isInteger(n) || n < minimum || n > maximum) return { ok: false, value: n };
    return { ok: true, value: n };
  };
}

/** The presets that digit-accepting form fields name by key. */
export type InputPreset = 'arabic-digits' | 'phone' | 'currency';

/** The normalised form of a field's value under its preset. */
export function applyInputPreset(preset: 'arabic-digits' | 'phone', text: string): string;
export function applyInputPreset(preset: 'currency', text: string): number;
export function applyInputPreset(preset: InputPreset, text: string): string | number;
export function applyInputPreset(preset: InputPreset, text: string): string | number {
  switch (preset) {
    case 'arabic-digits':
      return text === '' ? '' : toAsciiDigits(text);
    case 'phone':
      return normalizePhone(text);
    case 'currency': {
      const digits = typedAmountDigits(text);
      return digits === '' ? 0 : parseInt(digits, 10);
    }
  }
}

/** The digits-only field variant: preset, then only digits, cut to the maximum length (the PIN entry uses 6). */
export function digitsOnlyInput(preset: InputPreset, text: string, maxLength: number): string {
  return String(applyInputPreset(preset, text)).replace(/[^0-9]/g, '').slice(0, maxLength);
}
