/**
 * The form rules of patients and visits: the patient form, the short patient form of the quick
 * dialogs and the visit form. Each check turns what was typed into stored values (digits folded,
 * lists split) or reports, per field, the message to show beneath it. Messages are the validator's
 * in the interface language (Arabic from the shared table), the phone rule's own text aside.
 */

import { i18n } from '../../i18n';
import { validatorMessage, type ValidatorIssue } from '../locale/validatorMessages';
import { moneyField, normalizePhone, toAsciiDigits } from '../normalize';
import type { Gender, Medication, VisitType } from '../../db';

export const MIN_YEAR_OF_BIRTH = 1850;
export const BLOOD_TYPES = ['A+', 'A-', 'B+', 'B-', 'AB+', 'AB-', 'O+', 'O-'] as const;
export const QUICK_NO_GENDER = '__none__';
export const PHONE_DIGITS_KEY = 'validation.phoneDigitsOnly';

const ENGLISH: Record<string, (issue: ValidatorIssue) => string> = {
  too_small: (i) => (i.type === 'number' ? `Must be at least ${i.minimum}` : `Must be at least ${i.minimum} characters`),
  too_big: (i) => (i.type === 'number' ? `Must be at most ${i.maximum}` : `Must be at most ${i.maximum} characters`),
  required: () => 'Required',
  invalid_type: () => 'Invalid value',
  invalid_enum: () => 'Choose a valid option',
};

function message(issue: ValidatorIssue): string {
  return validatorMessage(issue) ?? (ENGLISH[issue.code] ?? ENGLISH.invalid_type)(issue);
}

export type FieldErrors<K extends string> = Partial<Record<K, string>>;
export type Checked<T, K extends string> = { ok: true; values: T } | { ok: false; errors: FieldErrors<K> };

/** Reads a typed number: Arabic-Indic digits folded, the integer it starts with; null without one. */
export function leadingInteger(text: string | number | null | undefined): number | null {
  if (typeof text === 'number') return Number.isFinite(text) ? Math.trunc(text) : null;
  if (text === null || text === undefined) return null;
  const n = parseInt(toAsciiDigits(String(text).trim()), 10);
  return Number.isNaN(n) ? null : n;
}

/** What people put between a phone's digits: spaces, dashes, dots, brackets and direction marks. */
const PHONE_SEPARATORS = /[\s\-.()\u200e\u200f\u2066-\u2069]/g;

/**
 * The phone as stored, read the way the import reads it: digits folded, separators dropped, a
 * leading "+" and the Syrian prefix (+963, 00963) folded to the national form. Anything else but
 * digits (letters, a "+" inside) is refused.
 */
export function checkPhone(text: string): { ok: true; phone: string } | { ok: false; message: string } {
  const bare = toAsciiDigits(text ?? '').replace(PHONE_SEPARATORS, '');
  const digits = bare.startsWith('+') ? bare.slice(1) : bare;
  return /^[0-9]*$/.test(digits) ? { ok: true, phone: normalizePhone(digits) } : { ok: false, message: i18n.t(PHONE_DIGITS_KEY) };
}

/** A list typed on one line: split at "," and the Arabic comma, pieces trimmed, empty ones dropped. */
export function splitList(text: string): string[] {
  return text
    .split(/[,\u060C]/)
    .map((piece) => piece.trim())
    .filter((piece) => piece !== '');
}

export function joinList(list: readonly string[] | undefined): string {
  return (list ?? []).join(', ');
}

/** What the patient form holds while it is being edited. */
export interface PatientFormInput {
  fullName: string;
  fatherName: string;
  motherName: string;
  yearOfBirth: string;
  gender: Gender | '';
  phone: string;
  address: string;
  nationalId: string;
  bloodType: string;
  notes: string;
  chronicConditions: string[];
  allergies: string[];
}

/** What a valid patient form gives. */
export interface PatientFormValues {
  fullName: string;
  fatherName: string;
  motherName: string;
  yearOfBirth: number;
  gender?: Gender;
  phone: string;
  address: string;
  nationalId: string;
  bloodType: string;
  notes: string;
  chronicConditions: string[];
  allergies: string[];
}

export type PatientField = keyof PatientFormInput;

export const EMPTY_PATIENT_INPUT: PatientFormInput = {
  fullName: '',
  fatherName: '',
  motherName: '',
  yearOfBirth: '',
  gender: '',
  phone: '',
  address: '',
  nationalId: '',
  bloodType: '',
  notes: '',
  chronicConditions: [],
  allergies: [],
};

function checkFullName(text: string): string | null {
  return text.length < 2 ? message({ code: 'too_small', type: 'string', minimum: 2 }) : null;
}

function checkYear(text: string, now: Date): { value: number | null; error: string | null } {
  const year = leadingInteger(text);
  if (year === null) return { value: null, error: message({ code: 'required' }) };
  if (year < MIN_YEAR_OF_BIRTH) return { value: year, error: message({ code: 'too_small', type: 'number', minimum: MIN_YEAR_OF_BIRTH }) };
  const max = now.getFullYear();
  if (year > max) return { value: year, error: message({ code: 'too_big', type: 'number', maximum: max }) };
  return { value: year, error: null };
}

/** One field's message, or null when it passes (the form checks a field when it loses focus). */
export function patientFieldError(field: PatientField, input: PatientFormInput, now = new Date()): string | null {
  switch (field) {
    case 'fullName':
      return checkFullName(input.fullName);
    case 'yearOfBirth':
      return checkYear(input.yearOfBirth, now).error;
    case 'phone': {
      const phone = checkPhone(input.phone);
      return phone.ok ? null : phone.message;
    }
    case 'gender':
      return input.gender === '' || input.gender === 'male' || input.gender === 'female' ? null : message({ code: 'invalid_enum' });
    default:
      return null;
  }
}

export function checkPatientForm(input: PatientFormInput, now = new Date()): Checked<PatientFormValues, PatientField> {
  const errors: FieldErrors<PatientField> = {};
  for (const field of ['fullName', 'yearOfBirth', 'phone', 'gender'] as const) {
    const error = patientFieldError(field, input, now);
    if (error) errors[field] = error;
  }
  if (Object.keys(errors).length > 0) return { ok: false, errors };
  const phone = checkPhone(input.phone) as { ok: true; phone: string };
  return {
    ok: true,
    values: {
      fullName: input.fullName,
      fatherName: input.fatherName ?? '',
      motherName: input.motherName ?? '',
      yearOfBirth: checkYear(input.yearOfBirth, now).value as number,
      ...(input.gender ? { gender: input.gender } : {}),
      phone: phone.phone,
      address: input.address ?? '',
      nationalId: input.nationalId ?? '',
      bloodType: input.bloodType ?? '',
      notes: input.notes ?? '',
      chronicConditions: [...(input.chronicConditions ?? [])],
      allergies: [...(input.allergies ?? [])],
    },
  };
}

export interface QuickPatientInput {
  fullName: string;
  fatherName?: string;
  motherName?: string;
  phone?: string;
  yearOfBirth?: string;
  gender?: Gender | typeof QUICK_NO_GENDER | '';
}

export interface QuickPatientValues {
  fullName: string;
  fatherName: string;
  motherName: string;
  phone: string;
  /** 0 when empty or not a number. */
  yearOfBirth: number;
  gender: Gender | typeof QUICK_NO_GENDER;
}

/** The short patient schema of the quick dialogs. */
export const quickPatientSchema = {
  check(input: QuickPatientInput): Checked<QuickPatientValues, keyof QuickPatientInput> {
    const errors: FieldErrors<keyof QuickPatientInput> = {};
    const nameError = checkFullName(input.fullName ?? '');
    if (nameError) errors.fullName = nameError;
    const phone = checkPhone(input.phone ?? '');
    if (!phone.ok) errors.phone = phone.message;
    if (!phone.ok || nameError) return { ok: false, errors };
    const gender = input.gender === 'male' || input.gender === 'female' ? input.gender : QUICK_NO_GENDER;
    return {
      ok: true,
      values: {
        fullName: input.fullName,
        fatherName: input.fatherName ?? '',
        motherName: input.motherName ?? '',
        phone: phone.phone,
        yearOfBirth: leadingInteger(input.yearOfBirth ?? '') ?? 0,
        gender,
      },
    };
  },
};

/**
 * The patient fields of a valid quick form. A year of 0 and the "__none__" gender are the form's
 * way of saying "not given": they are stored as absent, never as 0 or "__none__".
 */
export function quickPatientFields(values: QuickPatientValues): {
  fullName: string;
  fatherName: string;
  motherName: string;
  phone: string;
  yearOfBirth?: number;
  gender?: Gender;
} {
  return {
    fullName: values.fullName,
    fatherName: values.fatherName,
    motherName: values.motherName,
    phone: values.phone,
    ...(values.yearOfBirth > 0 ? { yearOfBirth: values.yearOfBirth } : {}),
    ...(values.gender !== QUICK_NO_GENDER ? { gender: values.gender } : {}),
  };
}

export interface VisitFormInput {
  visitType: VisitType;
  doctorNotes: string;
  diagnosis: string;
  treatment: string;
  medications: Medication[];
  paymentAmount: string;
  followUpDate: number | null;
}

export interface VisitFormValues {
  visitType: VisitType;
  doctorNotes: string;
  diagnosis: string;
  treatment: string;
  medications: Medication[];
  paymentAmount: number | null;
  followUpDate: number | null;
}

export type VisitField = keyof VisitFormInput;

export function checkVisitForm(input: VisitFormInput): Checked<VisitFormValues, VisitField> {
  const errors: FieldErrors<VisitField> = {};
  const incomplete = input.medications.some((m) => m.name.trim() === '' || m.dosage.trim() === '' || m.duration.trim() === '');
  if (incomplete) errors.medications = i18n.t('validation.required');
  if (!['initial', 'followup', 'emergency'].includes(input.visitType)) errors.visitType = message({ code: 'invalid_enum' });
  if (input.followUpDate !== null && !(Number.isInteger(input.followUpDate) && input.followUpDate >= 0)) {
    errors.followUpDate = message({ code: 'invalid_type' });
  }
  if (Object.keys(errors).length > 0) return { ok: false, errors };
  return {
    ok: true,
    values: {
      visitType: input.visitType,
      doctorNotes: input.doctorNotes ?? '',
      diagnosis: input.diagnosis ?? '',
      treatment: input.treatment ?? '',
      medications: input.medications.map((m) => ({ name: m.name, dosage: m.dosage, duration: m.duration })),
      paymentAmount: moneyField(input.paymentAmount),
      followUpDate: input.followUpDate,
    },
  };
}
