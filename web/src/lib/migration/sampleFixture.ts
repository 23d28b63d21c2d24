/**
 * Synthetic patients for the migration dry run and the benchmarks: a seeded generator, so the
 * same seed always yields the same patients, with the mix of a real clinic's records (mostly
 * Arabic names, some mixed-script ones, most with a phone, a few with a second one). The first
 * patients are checked against the current patient schema so that a schema change the sample no
 * longer fits is noticed at once.
 */

import { patientSchema } from '../../db/schemas';
import { buildSearchTokens, computePhoneLastFour } from '../normalize';

export const DEFAULT_SEED = 12648430;
export const FIXED_REF_DATE = '2026-01-01T00:00:00.000Z';
export const MIXED_SCRIPT_NAME_RATIO = 0.1;
export const FATHERNAME_PRESENT_RATIO = 0.75;
export const PHONE_PRESENT_RATIO = 0.95;
export const SECOND_PHONE_RATIO = 0.05;
export const NATIONAL_ID_RATIO = 0.2;
export const YEAR_OF_BIRTH_RATIO = 0.6;
const MOTHERNAME_PRESENT_RATIO = 0.3;
const BLOOD_TYPE_RATIO = 0.6;
const SAMPLE_CLINIC_ID = 'fixture-clinic-200k';
const SAMPLE_IMPORT_SESSION = 'fixture-200k-session';
const DAY_MS = 86_400_000;
const SCHEMA_CHECKED = 100;

const MALE_NAMES = [
  'أحمد', 'محمد', 'محمود', 'علي', 'حسن', 'حسين', 'خالد', 'عمر', 'يوسف', 'إبراهيم',
  'سامر', 'باسل', 'رامي', 'فادي', 'ماهر', 'نبيل', 'وسيم', 'زياد', 'طارق', 'مازن',
  'عبد الله', 'عبد الرحمن', 'عبد الكريم', 'عماد', 'جمال', 'كمال', 'هشام', 'وليد', 'بشار', 'غسان',
  'أيمن', 'أنس', 'معاذ', 'حمزة', 'بلال', 'سليم', 'مروان', 'نزار', 'رياض', 'فراس',
  'عدنان', 'منير', 'صلاح', 'جهاد', 'قاسم', 'ناصر', 'شادي', 'يزن', 'كنان', 'لؤي',
];
const FEMALE_NAMES = [
  'فاطمة', 'مريم', 'سارة', 'ليلى', 'رنا', 'هبة', 'نور', 'ريم', 'دانة', 'لينا',
  'سلمى', 'هالة', 'رشا', 'ديما', 'علا', 'منى', 'سعاد', 'وفاء', 'أمل', 'رغد',
  'زينب', 'خديجة', 'عائشة', 'آمنة', 'رقية', 'بتول', 'جنى', 'تالا', 'لمى', 'يارا',
  'غادة', 'سوسن', 'نسرين', 'ميساء', 'روان', 'شهد', 'إيمان', 'حنان', 'سمر', 'نادين',
  'لبنى', 'عبير', 'ريما', 'سهى', 'هديل', 'ضحى', 'بيان', 'آية', 'ملك', 'جود',
];
const FAMILY_NAMES = [
  'الأحمد', 'الحسن', 'الخطيب', 'الشامي', 'الحلبي', 'المصري', 'العلي', 'الزعبي', 'النجار', 'الحداد',
  'الصباغ', 'العطار', 'الخياط', 'البيطار', 'الدباغ', 'السيد', 'الشيخ', 'القاسم', 'الحمصي', 'الإدلبي',
  'الحموي', 'الدمشقي', 'الجابي', 'الطويل', 'القصير', 'الكردي', 'الأيوبي', 'العمر', 'الموسى', 'العيسى',
  'الحسين', 'الرفاعي', 'السقا', 'الحلاق', 'الفرا', 'المالح', 'الجندي', 'العبد الله', 'الصالح', 'اليوسف',
];
const FATHER_NAMES = [
  'محمد', 'أحمد', 'علي', 'حسن', 'خالد', 'عمر', 'يوسف', 'إبراهيم', 'محمود', 'سليمان',
  'عبد الله', 'مصطفى', 'عثمان', 'سعيد', 'رضا', 'جميل', 'فؤاد', 'نديم', 'توفيق', 'رشيد',
  'بكري', 'صبحي', 'فايز', 'حسام', 'منذر', 'عادل', 'أكرم', 'زهير', 'هاني', 'سمير',
];
const MOTHER_NAMES = [
  'فاطمة', 'خديجة', 'زينب', 'مريم', 'سعاد', 'نجاح', 'وداد', 'سميرة', 'نوال', 'حياة',
  'ليلى', 'هدى', 'سناء', 'رجاء', 'فريال', 'منيرة', 'عفاف', 'نهى', 'كوثر', 'يسرى',
];
const ENGLISH_SURNAMES = [
  'Smith', 'Johnson', 'Williams', 'Brown', 'Jones', 'Miller', 'Davis', 'Wilson', 'Taylor', 'Clark',
  'Lewis', 'Walker', 'Hall', 'Young', 'King', 'Wright', 'Scott', 'Green', 'Baker', 'Adams',
];
const BLOOD_TYPES = ['A+', 'A-', 'B+', 'B-', 'AB+', 'AB-', 'O+', 'O-'];

export interface SamplePatient {
  id: string;
  fullName: string;
  fatherName: string;
  motherName: string;
  yearOfBirth?: number;
  gender: 'male' | 'female';
  phone: string;
  secondPhone?: string;
  address: string;
  nationalId: string;
  bloodType: string;
  chronicConditions: string[];
  allergies: string[];
  notes: string;
  clinicFileNumber: string;
  importBatchId: null;
  importSessionId: string;
  clinicId: string;
  searchTokens: string;
  phoneLastFour: string;
  dedupKeyHash: string;
  _deleted: false;
  deletedAt: null;
  createdAt: number;
  updatedAt: number;
}

/** mulberry32: small, fast and the same on every engine. */
export function seededRandom(seed: number): () => number {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

function uuidV4(random: () => number): string {
  const bytes = Array.from({ length: 16 }, () => Math.floor(random() * 256));
  bytes[6] = (bytes[6] & 0x0f) | 0x40;
  bytes[8] = (bytes[8] & 0x3f) | 0x80;
  const hex = bytes.map((b) => b.toString(16).padStart(2, '0')).join('');
  return `${hex.slice(0, 8)}-${hex.slice(8, 12)}-${hex.slice(12, 16)}-${hex.slice(16, 20)}-${hex.slice(20)}`;
}

type Prop = { type?: string | string[]; maxLength?: number; enum?: unknown[]; minimum?: number; maximum?: number; items?: Prop };

function typeOk(value: unknown, type: string): boolean {
  switch (type) {
    case 'string':
      return typeof value === 'string';
    case 'integer':
      return Number.isInteger(value);
    case 'number':
      return typeof value === 'number';
    case 'boolean':
      return typeof value === 'boolean';
    case 'array':
      return Array.isArray(value);
    case 'object':
      return typeof value === 'object' && value !== null && !Array.isArray(value);
    case 'null':
      return value === null;
    default:
      return true;
  }
}

/** The first error of a value against a property (the keywords the patient schema uses). */
function propertyError(value: unknown, prop: Prop): string | null {
  const types = prop.type === undefined ? [] : Array.isArray(prop.type) ? prop.type : [prop.type];
  if (types.length > 0 && !types.some((t) => typeOk(value, t))) return `must be ${types.join(',')}`;
  if (prop.enum && !prop.enum.includes(value)) return 'must be equal to one of the allowed values';
  if (typeof value === 'string' && prop.maxLength !== undefined && value.length > prop.maxLength) {
    return `must NOT have more than ${prop.maxLength} characters`;
  }
  if (typeof value === 'number') {
    if (prop.minimum !== undefined && value < prop.minimum) return `must be >= ${prop.minimum}`;
    if (prop.maximum !== undefined && value > prop.maximum) return `must be <= ${prop.maximum}`;
  }
  return null;
}

/** Checks a sample against the current patient schema; unknown fields and keywords are tolerated. */
function checkAgainstSchema(patient: SamplePatient, index: number): void {
  const schema = patientSchema as unknown as { properties: Record<string, Prop>; required: string[] };
  const record = patient as unknown as Record<string, unknown>;
  for (const field of schema.required) {
    if (record[field] === undefined) {
      throw new Error(`Seed patient #${index} failed schema validation: (root) must have required property '${field}' (missing field: ${field})`);
    }
  }
  for (const [field, prop] of Object.entries(schema.properties)) {
    if (record[field] === undefined) continue;
    const error = propertyError(record[field], prop);
    if (error) throw new Error(`Seed patient #${index} failed schema validation: /${field} ${error}`);
  }
}

export function generateLargePatientFixture(options: { patientCount: number; seed?: number }): SamplePatient[] {
  const random = seededRandom(options.seed ?? DEFAULT_SEED);
  const refMs = Date.parse(FIXED_REF_DATE);
  const pick = <T>(list: readonly T[]): T => list[Math.floor(random() * list.length)];
  const chance = (ratio: number) => random() < ratio;
  const digits = (n: number) => Array.from({ length: n }, () => Math.floor(random() * 10)).join('');
  const mixed = Math.round(options.patientCount * MIXED_SCRIPT_NAME_RATIO);
  const out: SamplePatient[] = [];
  for (let i = 0; i < options.patientCount; i++) {
    const id = uuidV4(random);
    const gender = random() * 100 < 55 ? 'male' : 'female';
    const given = pick(gender === 'male' ? MALE_NAMES : FEMALE_NAMES);
    const fullName = `${given} ${i < mixed ? pick(ENGLISH_SURNAMES) : pick(FAMILY_NAMES)}`;
    const fatherName = chance(FATHERNAME_PRESENT_RATIO) ? pick(FATHER_NAMES) : '';
    const motherName = chance(MOTHERNAME_PRESENT_RATIO) ? pick(MOTHER_NAMES) : '';
    const yearOfBirth = chance(YEAR_OF_BIRTH_RATIO) ? 1930 + Math.floor(random() * 86) : undefined;
    const phone = chance(PHONE_PRESENT_RATIO) ? `09${digits(8)}` : '';
    const secondPhone = chance(SECOND_PHONE_RATIO) ? `09${digits(8)}` : undefined;
    const nationalId = chance(NATIONAL_ID_RATIO) ? digits(11) : '';
    const bloodType = chance(BLOOD_TYPE_RATIO) ? pick(BLOOD_TYPES) : '';
    const createdAt = refMs - Math.floor(random() * 730 * DAY_MS);
    const updatedAt = createdAt + Math.floor(random() * (refMs - createdAt));
    const patient: SamplePatient = {
      id,
      fullName,
      fatherName,
      motherName,
      ...(yearOfBirth === undefined ? {} : { yearOfBirth }),
      gender,
      phone,
      ...(secondPhone === undefined ? {} : { secondPhone }),
      address: '',
      nationalId,
      bloodType,
      chronicConditions: [],
      allergies: [],
      notes: '',
      clinicFileNumber: '',
      importBatchId: null,
      importSessionId: SAMPLE_IMPORT_SESSION,
      clinicId: SAMPLE_CLINIC_ID,
      searchTokens: buildSearchTokens(fullName, fatherName || null, motherName || null),
      phoneLastFour: computePhoneLastFour(phone),
      dedupKeyHash: '',
      _deleted: false,
      deletedAt: null,
      createdAt,
      updatedAt,
    };
    if (i < SCHEMA_CHECKED) checkAgainstSchema(patient, i);
    out.push(patient);
  }
  return out.sort((a, b) => (a.id < b.id ? -1 : a.id > b.id ? 1 : 0));
}
