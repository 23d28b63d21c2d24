/**
 * Import column mapping: turns the headers of another clinic program's export into patient fields
 * from the Arabic and English dictionaries and a fuzzy header match, detects the three transforms
 * (name parts into one full name, age into year of birth, several phones into one) and applies
 * mapping and transforms to source rows. Pure logic shared by the import worker and the wizard.
 */

import { levenshteinDistance } from '../dedup/matcher';
import { normalizeArabic, toAsciiDigits } from '../normalize';
import { ownEntries, safeRecord, type SourceRow } from './safeRecord';

export const PATIENT_TARGET_FIELDS = [
  'fullName',
  'fatherName',
  'motherName',
  'phone',
  'yearOfBirth',
  'gender',
  'address',
  'nationalId',
  'bloodType',
  'notes',
  'clinicFileNumber',
] as const;
export type PatientTargetField = (typeof PATIENT_TARGET_FIELDS)[number];

/** Translation key of each target field's label, in the order the mapping select offers them. */
export const PATIENT_FIELD_LABELS: Readonly<Record<PatientTargetField, string>> = {
  fullName: 'patient.name',
  fatherName: 'patient.fatherName',
  motherName: 'patient.motherName',
  phone: 'patient.phone',
  yearOfBirth: 'patient.yearOfBirth',
  gender: 'patient.gender',
  address: 'patient.address',
  nationalId: 'patient.nationalId',
  bloodType: 'patient.bloodType',
  notes: 'patient.notes',
  clinicFileNumber: 'import.fields.clinicFileNumber',
};

/** Source header (untrimmed, as in the file) to target field, or null for "skip". */
export type ColumnMapping = Record<string, PatientTargetField | null>;

export type ImportTransform =
  | { type: 'concat'; sources: string[]; separator: ' '; target: 'fullName' }
  | { type: 'ageToYear'; source: string; target: 'yearOfBirth' }
  | { type: 'phonePriority'; sources: string[]; target: 'phone' };

export type MappedRow = Partial<Record<PatientTargetField, string>>;

export interface SuggestedMatch {
  source: string;
  target: PatientTargetField;
  confidence: number;
}

export interface AutoMapResult {
  mapping: ColumnMapping;
  transforms: ImportTransform[];
  suggestedMatches?: SuggestedMatch[];
}

function dictionary(groups: [PatientTargetField, string[]][]): ReadonlyMap<string, PatientTargetField> {
  const map = new Map<string, PatientTargetField>();
  for (const [field, headers] of groups) for (const header of headers) map.set(header, field);
  return map;
}

export const HEADER_FIELDS_AR = dictionary([
  ['fullName', ['الاسم', 'الاسم الكامل', 'اسم المريض']],
  ['fatherName', ['اسم الأب']],
  ['motherName', ['اسم الام', 'اسم الأم']],
  ['phone', ['الهاتف', 'رقم الهاتف', 'الموبايل', 'هاتف_المنزل', 'هاتف العمل', 'هاتف نقّال', 'الهاتف_البديل']],
  ['yearOfBirth', ['سنة الميلاد', 'العمر', 'تاريخ الميلاد']],
  ['gender', ['الجنس']],
  ['address', ['العنوان']],
  ['nationalId', ['الرقم الوطني']],
  ['bloodType', ['فصيلة الدم']],
  ['notes', ['ملاحظات', 'التشخيص', 'الشكاية الرئيسية']],
  ['clinicFileNumber', ['رقم الأضبارة']],
]);

export const HEADER_FIELDS_EN = dictionary([
  ['fullName', ['name', 'full name', 'fullname', 'patient name']],
  ['fatherName', ['father name', 'fathername', 'father']],
  ['motherName', ['mother name', 'mothername', 'mother']],
  ['phone', ['phone', 'mobile', 'telephone']],
  ['yearOfBirth', ['year of birth', 'yearofbirth', 'birth year', 'age', 'dob', 'date of birth', 'dateofbirth', 'birth date', 'birthdate']],
  ['gender', ['gender', 'sex']],
  ['address', ['address']],
  ['nationalId', ['national id', 'nationalid']],
  ['bloodType', ['blood type', 'bloodtype']],
  ['notes', ['notes']],
]);

export const NAME_PART_HEADERS = ['الاسم الأول', 'الكنية'] as const;
export const AGE_HEADER = 'العمر';
export const BIRTH_YEAR_HEADER = 'سنة الميلاد';

export const PHONE_HEADER_PRIORITY: ReadonlyMap<string, number> = new Map([
  ['هاتف نقّال', 1],
  ['الموبايل', 2],
  ['هاتف_المنزل', 3],
  ['الهاتف', 4],
  ['رقم الهاتف', 5],
  ['الهاتف_البديل', 6],
  ['هاتف العمل', 7],
]);
const UNRANKED_PHONE = 99;

export const EXTRA_PHONES_PREFIX = 'هواتف إضافية: ';
export const EXTRA_PHONES_SEPARATOR = '، ';

export const FUZZY_HEADER_FLOOR = 0.75;
const CONTAINS_CONFIDENCE = 0.9;

function headerForm(text: string): string {
  return normalizeArabic(text).replace(/\s+/g, ' ');
}

/** The best candidate for a header: exact (1), containment (0.9) or similar enough (Levenshtein). */
export function matchHeader(header: string, candidates: readonly string[]): { match: string; confidence: number } | null {
  const h = headerForm(header);
  if (h === '') return null;
  let best: { match: string; confidence: number } | null = null;
  for (const candidate of candidates) {
    const c = headerForm(candidate);
    if (c === '') continue;
    if (c === h) return { match: candidate, confidence: 1 };
    if (c.includes(h) || h.includes(c)) {
      if (!best || best.confidence < CONTAINS_CONFIDENCE) best = { match: candidate, confidence: CONTAINS_CONFIDENCE };
      continue;
    }
    const similarity = 1 - levenshteinDistance(h, c) / Math.max(h.length, c.length);
    if (similarity >= FUZZY_HEADER_FLOOR && (!best || similarity > best.confidence)) {
      best = { match: candidate, confidence: Math.round(similarity * 100) / 100 };
    }
  }
  return best;
}

function isOneOf(header: string, list: readonly string[]): boolean {
  const trimmed = header.trim();
  return list.includes(trimmed) || matchHeader(trimmed, list)?.confidence === 1;
}

const PHONE_HEADERS = [...PHONE_HEADER_PRIORITY.keys()];

function phoneRank(header: string): number {
  const trimmed = header.trim();
  const direct = PHONE_HEADER_PRIORITY.get(trimmed);
  if (direct !== undefined) return direct;
  const matched = matchHeader(trimmed, PHONE_HEADERS);
  return matched?.confidence === 1 ? PHONE_HEADER_PRIORITY.get(matched.match)! : UNRANKED_PHONE;
}

export function autoMapColumns(headers: readonly string[]): AutoMapResult {
  const nameParts = headers.filter((h) => isOneOf(h, NAME_PART_HEADERS));
  const phoneHeaders = headers.filter((h) => isOneOf(h, PHONE_HEADERS));
  const ageHeaders = headers.filter((h) => isOneOf(h, [AGE_HEADER]));
  const agePresent = ageHeaders.length > 0;
  const birthYearPresent = headers.some((h) => isOneOf(h, [BIRTH_YEAR_HEADER]));
  const ageConverts = agePresent && !birthYearPresent;
  const arabicKeys = [...HEADER_FIELDS_AR.keys()];
  const englishKeys = [...HEADER_FIELDS_EN.keys()];

  const mapping: ColumnMapping = safeRecord();
  const suggestedMatches: SuggestedMatch[] = [];
  for (const header of headers) {
    if (nameParts.includes(header)) mapping[header] = null;
    else if (phoneHeaders.length > 1 && phoneHeaders.includes(header)) mapping[header] = null;
    else if (ageConverts && ageHeaders.includes(header)) mapping[header] = null;
    else mapping[header] = lookUpHeader(header, arabicKeys, englishKeys, suggestedMatches);
  }

  const transforms: ImportTransform[] = [];
  if (nameParts.length > 0) transforms.push({ type: 'concat', sources: nameParts, separator: ' ', target: 'fullName' });
  if (ageConverts) transforms.push({ type: 'ageToYear', source: ageHeaders[0], target: 'yearOfBirth' });
  if (phoneHeaders.length > 1) {
    const sources = [...phoneHeaders].sort((a, b) => phoneRank(a) - phoneRank(b));
    transforms.push({ type: 'phonePriority', sources, target: 'phone' });
  }
  return suggestedMatches.length > 0 ? { mapping, transforms, suggestedMatches } : { mapping, transforms };
}

function lookUpHeader(
  header: string,
  arabicKeys: string[],
  englishKeys: string[],
  suggestions: SuggestedMatch[],
): PatientTargetField | null {
  const trimmed = header.trim();
  const lower = trimmed.toLowerCase();
  const direct = HEADER_FIELDS_AR.get(trimmed) ?? HEADER_FIELDS_EN.get(lower);
  if (direct) return direct;
  const arabic = matchHeader(trimmed, arabicKeys);
  const [match, fields] = arabic ? [arabic, HEADER_FIELDS_AR] : [matchHeader(lower, englishKeys), HEADER_FIELDS_EN];
  if (!match) return null;
  const field = fields.get(match.match)!;
  if (match.confidence === 1) return field;
  suggestions.push({ source: header, target: field, confidence: match.confidence });
  return null;
}

/** A source cell as text: null when missing, dates as yyyy-mm-dd. */
export function cellText(value: unknown): string | null {
  if (value === undefined || value === null) return null;
  if (typeof value === 'string') return value;
  if (value instanceof Date) return Number.isNaN(value.getTime()) ? '' : value.toISOString().slice(0, 10);
  return String(value);
}

/** The digits of a cell's integer part (Arabic-Indic digits folded): "٤٥.0" gives "45". */
export function integerPartDigits(text: string): string {
  const folded = toAsciiDigits(text.trim());
  const stop = folded.indexOf('.');
  return (stop >= 0 ? folded.slice(0, stop) : folded).replace(/[^0-9]/g, '');
}

/** A phone cell reduced to its digits; a nine-digit number gets its leading 0 back. */
export function phoneDigits(text: string): string {
  const digits = toAsciiDigits(text).replace(/[^0-9]/g, '');
  return digits.length === 9 ? '0' + digits : digits;
}

function appendNote(row: MappedRow, line: string): void {
  row.notes = row.notes ? `${row.notes}\n${line}` : line;
}

function applyTransform(row: MappedRow, source: SourceRow, transform: ImportTransform, currentYear: number): void {
  switch (transform.type) {
    case 'concat': {
      const parts = transform.sources.map((s) => (cellText(source[s]) ?? '').trim()).filter((p) => p !== '');
      if (parts.length > 0) row.fullName = parts.join(transform.separator);
      return;
    }
    case 'ageToYear': {
      const digits = integerPartDigits(cellText(source[transform.source]) ?? '');
      const age = digits === '' ? 0 : parseInt(digits, 10);
      if (age > 0 && age < 150) row.yearOfBirth = String(currentYear - age);
      return;
    }
    case 'phonePriority': {
      const phones = transform.sources
        .map((s) => (cellText(source[s]) ?? '').trim())
        .filter((p) => p !== '')
        .map(phoneDigits)
        .filter((p) => p !== '');
      if (phones.length === 0) return;
      row.phone = phones[0];
      if (phones.length > 1) appendNote(row, EXTRA_PHONES_PREFIX + phones.slice(1).join(EXTRA_PHONES_SEPARATOR));
      return;
    }
  }
}

function isBlank(value: string | undefined): boolean {
  return value === undefined || value.trim() === '';
}

/** Mapping and transforms over source rows; rows without a full name and a father's name are dropped. */
export function applyMapping(
  rows: readonly SourceRow[],
  mapping: ColumnMapping,
  transforms: readonly ImportTransform[] = [],
  currentYear: number = new Date().getFullYear(),
): MappedRow[] {
  const mapped = ownEntries(mapping).filter((entry): entry is [string, PatientTargetField] => entry[1] !== null);
  const out: MappedRow[] = [];
  for (const source of rows) {
    const row: MappedRow = safeRecord();
    for (const [header, field] of mapped) {
      const text = cellText(source[header]);
      if (text === null) continue;
      if (field === 'notes' && row.notes !== undefined) appendNote(row, text);
      else row[field] = text;
    }
    for (const transform of transforms) applyTransform(row, source, transform, currentYear);
    if (isBlank(row.fullName) && isBlank(row.fatherName)) continue;
    out.push(row);
  }
  return out;
}
