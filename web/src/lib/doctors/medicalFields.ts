/**
 * The medical specializations offered by the doctor form, grouped by category. A picked
 * specialization is stored as its Arabic label; the English label comes from the translation key
 * "specializations.<key>" (both are shown whatever the UI language).
 */

export type SpecializationCategory = 'general' | 'surgical' | 'medical' | 'other';

export interface Specialization {
  key: string;
  category: SpecializationCategory;
  /** The stored value. */
  ar: string;
}

export const SPECIALIZATION_CATEGORIES: readonly SpecializationCategory[] = ['general', 'surgical', 'medical', 'other'];

export const CATEGORY_LABEL_KEYS: Record<SpecializationCategory, string> = {
  general: 'doctor.categoryGeneral',
  surgical: 'doctor.categorySurgical',
  medical: 'doctor.categoryMedical',
  other: 'doctor.categoryOther',
};

export const SPECIALIZATIONS: readonly Specialization[] = [
  { key: 'general', category: 'general', ar: 'طب عام' },
  { key: 'pediatrics', category: 'general', ar: 'طب أطفال' },
  { key: 'obgyn', category: 'general', ar: 'نسائية وتوليد' },
  { key: 'dental', category: 'general', ar: 'طب أسنان' },
  { key: 'dermatology', category: 'general', ar: 'أمراض جلدية' },
  { key: 'general_surgery', category: 'surgical', ar: 'جراحة عامة' },
  { key: 'cardiothoracic_surgery', category: 'surgical', ar: 'جراحة قلب وصدر' },
  { key: 'neurosurgery', category: 'surgical', ar: 'جراحة أعصاب' },
  { key: 'urology', category: 'surgical', ar: 'جراحة بولية' },
  { key: 'orthopedic_surgery', category: 'surgical', ar: 'جراحة عظمية' },
  { key: 'vascular_surgery', category: 'surgical', ar: 'جراحة أوعية' },
  { key: 'cardiology', category: 'medical', ar: 'أمراض قلبية' },
  { key: 'gastroenterology', category: 'medical', ar: 'أمراض هضمية' },
  { key: 'neurology', category: 'medical', ar: 'أمراض عصبية' },
  { key: 'nephrology', category: 'medical', ar: 'أمراض كلية' },
  { key: 'pulmonology', category: 'medical', ar: 'أمراض صدرية' },
  { key: 'psychiatry', category: 'medical', ar: 'طب نفسي' },
  { key: 'ophthalmology', category: 'other', ar: 'طب عيون' },
  { key: 'ent', category: 'other', ar: 'أنف أذن حنجرة' },
  { key: 'anesthesiology', category: 'other', ar: 'تخدير وإنعاش' },
  { key: 'emergency', category: 'other', ar: 'طب طوارئ' },
  { key: 'radiology', category: 'other', ar: 'أشعة تشخيصية' },
  { key: 'pathology', category: 'other', ar: 'علم الأمراض' },
  { key: 'laboratory', category: 'other', ar: 'طب مخبري' },
];

/** The English label lives in the English table; both tables hold it under this key. */
export function specializationLabelKey(key: string): string {
  return `specializations.${key}`;
}

/** A stored specialization in the UI's language: a listed one by its label, a typed one as it stands. */
export function specializationText(value: string, t: (key: string) => string): string {
  const listed = findSpecialization(value);
  return listed ? t(specializationLabelKey(listed.key)) : value;
}

/**
 * The entries matching a search: case-insensitive substring of the Arabic label, the English
 * label or the key. `english(key)` gives the English label.
 */
export function filterSpecializations(query: string, english: (key: string) => string): Specialization[] {
  const q = query.trim().toLowerCase();
  if (q === '') return [...SPECIALIZATIONS];
  return SPECIALIZATIONS.filter((s) => s.ar.toLowerCase().includes(q) || english(s.key).toLowerCase().includes(q) || s.key.toLowerCase().includes(q));
}

/** The listed specialization a stored value names (its Arabic label, or a key); none for a custom one. */
export function findSpecialization(value: string): Specialization | undefined {
  return SPECIALIZATIONS.find((s) => s.ar === value || s.key === value);
}
