// Synthetic clinic patients for the browser tests and benchmarks: Arabic names in their common
// spellings (hamza forms, teh marbuta, some with short vowels), Syrian mobile numbers, years of
// birth and a few file numbers, from a seeded generator so every run sees the same data.
import { buildSearchTokens, computePhoneLastFour } from '../../src/lib/normalize';
import type { PatientDoc } from '../../src/db/types';

const FIRST = [
  'أحمد', 'محمد', 'محمود', 'علي', 'عمر', 'خالد', 'يوسف', 'إبراهيم', 'حسن', 'حسين', 'سامر', 'رامي', 'باسل', 'مازن',
  'فادي', 'وسيم', 'أيمن', 'طارق', 'زياد', 'نبيل', 'فاطمة', 'مريم', 'سارة', 'ليلى', 'هبة', 'رنا', 'ديما', 'لمى',
  'نور', 'آمنة', 'أسماء', 'إيمان', 'رشا', 'سلمى', 'جنى', 'هالة', 'عبير', 'منى', 'غادة', 'روان', 'مُحَمَّد', 'عائشة',
];
const FAMILY = [
  'الخطيب', 'الحلبي', 'الشامي', 'العلي', 'الأحمد', 'المصري', 'النجار', 'الحداد', 'السيد', 'القاسم', 'الزعبي',
  'الحمصي', 'الدمشقي', 'العمر', 'الصالح', 'الحسن', 'الإدلبي', 'اللاذقاني', 'الطرطوسي', 'الحموي', 'البيطار',
];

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

const pick = <T>(rnd: () => number, list: readonly T[]): T => list[Math.floor(rnd() * list.length)];

export interface SampleOptions {
  clinicId?: string;
  now?: number;
}

export function samplePatient(i: number, rnd: () => number, options: SampleOptions = {}): PatientDoc {
  const fullName = `${pick(rnd, FIRST)} ${pick(rnd, FAMILY)}`;
  const fatherName = pick(rnd, FIRST);
  const motherName = pick(rnd, FIRST);
  const phone = `09${String(Math.floor(rnd() * 100_000_000)).padStart(8, '0')}`;
  const now = options.now ?? Date.now();
  return {
    id: `p-${String(i).padStart(7, '0')}`,
    fullName,
    fatherName,
    motherName,
    phone,
    yearOfBirth: 1930 + Math.floor(rnd() * 90),
    gender: rnd() < 0.5 ? 'male' : 'female',
    clinicFileNumber: i % 10 === 0 ? `F-${i}` : '',
    importSessionId: '',
    searchTokens: buildSearchTokens(fullName, fatherName, motherName),
    phoneLastFour: computePhoneLastFour(phone),
    dedupKeyHash: '',
    _deleted: false,
    deletedAt: null,
    createdAt: now - i,
    updatedAt: now - i,
    clinicId: options.clinicId ?? 'mv-BENC-HMAR-KTST',
  };
}

/** A fixed mix of what receptionists type: name prefixes of one to three words, spelling variants, phone endings. */
export function sampleQueries(count: number, seed: number): { query: string; searchType: 'name' | 'phone' }[] {
  const rnd = seededRandom(seed);
  const out: { query: string; searchType: 'name' | 'phone' }[] = [];
  for (let i = 0; i < count; i++) {
    const kind = rnd();
    if (kind < 0.2) {
      const digits = String(Math.floor(rnd() * 10_000)).padStart(4, '0');
      out.push({ query: digits.slice(0, 2 + Math.floor(rnd() * 3)), searchType: 'phone' });
      continue;
    }
    const first = pick(rnd, FIRST);
    const words = kind < 0.55 ? [first] : kind < 0.85 ? [first, pick(rnd, FAMILY)] : [first, pick(rnd, FAMILY), pick(rnd, FIRST)];
    const last = words[words.length - 1];
    // Often the last word is still being typed.
    if (rnd() < 0.6) words[words.length - 1] = last.slice(0, Math.max(1, Math.ceil(last.length * (0.3 + rnd() * 0.6))));
    out.push({ query: words.join(' '), searchType: 'name' });
  }
  return out;
}
