/**
 * The checks every imported row passes: normalisation of names and phone, the row's errors (name,
 * phone form, year or age) and the `ValidatedPatient` built from a valid row.
 *
 * Ages: a value is accepted as an age only where it is also converted into a year of birth
 * (1 to 149); every other small number is refused, so no year below the schema's 1850 is stored.
 * Gender: an unknown or absent value stays absent; it is never made up.
 */

import { buildSearchTokens, computePhoneLastFour, normalizePhone, toAsciiDigits } from '../normalize';
import type { Gender } from '../../db';
import { yearOfDateText } from './dates';
import type { MappedRow } from './mapping';
import { safeCopy } from './safeRecord';

export const MIN_BIRTH_YEAR = 1850;
export const MAX_AGE = 149;
export const IMPORT_PHONE_PATTERN = /^(?:09\d{8}|9\d{8,9}|963\d{9}|0\d{7,9}|\d{7})$/;

export type RowErrorKey =
  | 'import.error.nameRequired'
  | 'import.error.invalidPhone'
  | 'import.error.missingYearOfBirth'
  | 'import.error.ageOutOfRange'
  | 'import.error.yearOutOfRange';

export interface RowError {
  row: number;
  field: string;
  messageKey: RowErrorKey | string;
}

export interface InvalidRow {
  row: number;
  data: MappedRow;
  errors: RowError[];
}

export interface ValidatedPatient {
  fullName: string;
  fatherName: string;
  motherName: string;
  phone: string;
  yearOfBirth: number;
  gender?: Gender;
  address: string;
  nationalId: string;
  bloodType: string;
  notes: string;
  clinicFileNumber: string;
  searchTokens: string;
  phoneLastFour: string;
  dedupKeyHash: string;
}

const ARABIC_INDIC_DIGIT = /[\u0660-\u0669]/;
const NON_DIGITS = /[^0-9]/g;
const ONLY_DIGITS = /^[0-9]*$/;

/** Digit folding only where there is a digit to fold: most cells have none (a row runs it several times). */
function foldDigits(value: string): string {
  return ARABIC_INDIC_DIGIT.test(value) ? toAsciiDigits(value) : value;
}

/** The ASCII digits of a text (a normalised phone already is nothing else). */
function digitsOf(value: string): string {
  return ONLY_DIGITS.test(value) ? value : foldDigits(value).replace(NON_DIGITS, '');
}

const DIRECTION_MARKS = /[\u200E\u200F\u202A-\u202E\u2066-\u2069]/g;
const EDGE_BLANKS = /^[\s\u00A0\u1680\u2000-\u200D\u202F\u205F\u3000\uFEFF]+|[\s\u00A0\u1680\u2000-\u200D\u202F\u205F\u3000\uFEFF]+$/g;

function cleanName(value: string): string {
  return value.replace(DIRECTION_MARKS, '').replace(EDGE_BLANKS, '');
}

export function normalizeImportRow(row: MappedRow): MappedRow {
  return normalizeMappedRowInPlace(safeCopy(row));
}

/** `normalizeImportRow` on a row the caller owns (the worker's freshly mapped rows): no copy. */
export function normalizeMappedRowInPlace(out: MappedRow): MappedRow {
  if (out.fullName !== undefined) out.fullName = cleanName(foldDigits(out.fullName));
  if (out.fatherName !== undefined) out.fatherName = cleanName(out.fatherName);
  if (out.motherName !== undefined) out.motherName = cleanName(out.motherName);
  if (out.phone !== undefined) out.phone = normalizePhone(out.phone);
  return out;
}

/**
 * The digits of the integer part of a year cell, "" when it has none. A full date (a date of birth
 * in the year-of-birth column: a date cell, or "17/03/1975") gives its year.
 */
function yearDigits(value: string): string {
  const dated = value.length >= 8 ? yearOfDateText(value) : null;
  if (dated !== null) return String(dated);
  const folded = foldDigits(value);
  const stop = folded.indexOf('.');
  return digitsOf(stop >= 0 ? folded.slice(0, stop) : folded);
}

/** The year of birth (or age) a cell gives as an integer, 0 when it gives none. */
export function yearCellNumber(value: string | undefined): number {
  const digits = value === undefined ? '' : yearDigits(value);
  return digits === '' ? 0 : parseInt(digits, 10);
}

export function validateRow(row: MappedRow, rowNumber: number, currentYear: number = new Date().getFullYear()): RowError[] {
  const errors: RowError[] = [];
  if (row.fullName === undefined || row.fullName.trim() === '') errors.push({ row: rowNumber, field: 'fullName', messageKey: 'import.error.nameRequired' });
  if (row.phone !== undefined && row.phone !== '') {
    const digits = digitsOf(row.phone);
    if (!IMPORT_PHONE_PATTERN.test(digits)) errors.push({ row: rowNumber, field: 'phone', messageKey: 'import.error.invalidPhone' });
  }
  const digits = row.yearOfBirth === undefined ? '' : yearDigits(row.yearOfBirth);
  if (digits === '') {
    errors.push({ row: rowNumber, field: 'yearOfBirth', messageKey: 'import.error.missingYearOfBirth' });
  } else {
    const n = parseInt(digits, 10);
    const isYear = n >= MIN_BIRTH_YEAR && n <= currentYear;
    const isAge = n > 0 && n <= Math.min(MAX_AGE, currentYear - MIN_BIRTH_YEAR);
    if (!isYear && !isAge) {
      errors.push({ row: rowNumber, field: 'yearOfBirth', messageKey: n > 0 && n < 1000 ? 'import.error.ageOutOfRange' : 'import.error.yearOutOfRange' });
    }
  }
  return errors;
}

export const GENDER_ALIASES: ReadonlyMap<string, Gender> = new Map<string, Gender>([
  ['male', 'male'],
  ['m', 'male'],
  ['ذكر', 'male'],
  ['female', 'female'],
  ['f', 'female'],
  ['أنثى', 'female'],
  ['انثى', 'female'],
]);

const BLOOD_TYPES = ['A+', 'A-', 'B+', 'B-', 'AB+', 'AB-', 'O+', 'O-'] as const;
const ARABIC_BLOOD_LETTERS: Readonly<Record<string, string>> = { أ: 'A', ا: 'A', إ: 'A', ب: 'B', و: 'O' };

/**
 * A blood type as the patient record holds it (one of A+ … O-, the keys of its label): written in
 * lower case, with blanks, "pos"/"neg", a zero for O or in Arabic letters, it is brought to that
 * form; anything else is kept as written (trimmed).
 */
export function normalizeBloodType(value: string | undefined): string {
  const raw = trimmed(value);
  if (raw === '') return '';
  let text = raw.replace(/[\s\u200E\u200F]/g, '').replace(/−|–/g, '-');
  text = text.replace(/(positive|pos|\+ve)$/i, '+').replace(/(negative|neg|-ve)$/i, '-');
  const letters = text.slice(0, -1);
  const sign = text.slice(-1);
  const group = [...letters].map((c) => ARABIC_BLOOD_LETTERS[c] ?? c).join('').toUpperCase().replace(/^0$/, 'O');
  const canonical = `${group}${sign}`;
  return (BLOOD_TYPES as readonly string[]).includes(canonical) ? canonical : raw;
}

function trimmed(value: string | undefined): string {
  return value === undefined ? '' : value.trim();
}

/** A valid row as a patient record to insert (the blind-index key is filled on the page). */
export function toValidatedPatient(row: MappedRow, currentYear: number = new Date().getFullYear()): ValidatedPatient {
  const digits = row.yearOfBirth === undefined ? '' : yearDigits(row.yearOfBirth);
  const n = digits === '' ? 0 : parseInt(digits, 10);
  const yearOfBirth = n > 0 && n < 150 ? currentYear - n : n;
  const gender = GENDER_ALIASES.get(trimmed(row.gender).toLowerCase());
  const fullName = trimmed(row.fullName);
  const fatherName = trimmed(row.fatherName);
  const motherName = trimmed(row.motherName);
  const phone = digitsOf(row.phone ?? '');
  const patient: ValidatedPatient = {
    fullName,
    fatherName,
    motherName,
    phone,
    yearOfBirth,
    address: trimmed(row.address),
    nationalId: trimmed(row.nationalId),
    bloodType: normalizeBloodType(row.bloodType),
    notes: trimmed(row.notes),
    clinicFileNumber: trimmed(row.clinicFileNumber),
    searchTokens: buildSearchTokens(fullName || null, fatherName || null, motherName || null),
    phoneLastFour: computePhoneLastFour(phone),
    dedupKeyHash: '',
  };
  if (gender) patient.gender = gender;
  return patient;
}
