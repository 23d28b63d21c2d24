import { beforeAll, describe, expect, it } from 'vitest';
import { i18n, initI18n, readStoredLanguage, translationTables } from '../../src/i18n';
import { mergeLocaleModules, pluralBaseKeys, PLURAL_SUFFIXES } from '../../src/i18n/merge';

const { ar, en, duplicates, latinWords, latinOnlyKeys } = translationTables;

beforeAll(() => {
  initI18n();
});

describe('translation tables', () => {
  it('define no key twice', () => {
    expect(duplicates).toEqual([]);
  });

  it('hold exactly the same keys in both languages', () => {
    const arKeys = Object.keys(ar).sort();
    const enKeys = Object.keys(en).sort();
    expect(arKeys.filter((k) => !(k in en))).toEqual([]);
    expect(enKeys.filter((k) => !(k in ar))).toEqual([]);
    expect(arKeys.length).toBeGreaterThan(100);
  });

  it('give every plural key all six forms in both languages', () => {
    const bases = new Set([...pluralBaseKeys(ar), ...pluralBaseKeys(en)]);
    expect(bases.size).toBeGreaterThan(0);
    for (const base of bases) {
      for (const suffix of PLURAL_SUFFIXES) {
        expect(ar, `ar ${base}${suffix}`).toHaveProperty([`${base}${suffix}`]);
        expect(en, `en ${base}${suffix}`).toHaveProperty([`${base}${suffix}`]);
      }
      expect(ar, `${base} is a plural key, not a plain one`).not.toHaveProperty([base]);
    }
  });

  it('write every Arabic text in Arabic (product names and placeholders aside)', () => {
    const allowed = new Set([...latinWords].map((w) => w.toLowerCase()));
    const offenders: string[] = [];
    for (const [key, text] of Object.entries(ar)) {
      if (latinOnlyKeys.has(key)) continue;
      const bare = text.replace(/\{\{[^}]*\}\}/g, '').replace(/<\/?[a-zA-Z]+>/g, '');
      const latin = (bare.match(/[A-Za-z]+/g) ?? []).filter((w) => !allowed.has(w.toLowerCase()));
      const hasArabic = /[\u0600-\u06FF]/.test(bare);
      if (latin.length > 0 || (!hasArabic && /[A-Za-z]/.test(bare))) offenders.push(`${key}: ${text}`);
    }
    expect(offenders).toEqual([]);
  });

  it('keeps the deliberate exceptions few and existing', () => {
    for (const key of latinOnlyKeys) expect(ar).toHaveProperty([key]);
    expect(ar['language.toggle']).toBe('English');
    expect(en['language.toggle']).toBe('العربية');
    expect(ar['app.title']).toBe('Morvid');
  });
});

describe('merging area modules', () => {
  it('flattens nested trees with dots and keeps dotted member names', () => {
    const merged = mergeLocaleModules({
      './locales/a.ts': { ar: { visit: { type: 'نوع', 'type.initial': 'أولي' } }, en: { visit: { type: 'Type', 'type.initial': 'Initial' } } },
    });
    expect(merged.ar).toEqual({ 'visit.type': 'نوع', 'visit.type.initial': 'أولي' });
    expect(merged.duplicates).toEqual([]);
  });

  it('reports a key that two areas define, or one area twice', () => {
    const merged = mergeLocaleModules({
      './locales/a.ts': { ar: { x: { y: '١' } }, en: { x: { y: '1' } } },
      './locales/b.ts': { ar: { 'x.y': '٢', z: { q: 'ق', 'q.r': 'ر' } }, en: { z: { q: 'q', 'q.r': 'r' } } },
      './locales/c.ts': { en: { z: { 'q.r': 'again' }, 'z.q.r': 'and again' } },
    });
    expect(merged.duplicates).toEqual(['ar: x.y (a, b)', 'en: z.q.r (c)', 'en: z.q.r (b, c)']);
    expect(merged.ar['x.y']).toBe('١');
  });
});

describe('lookup', () => {
  it('selects Arabic plural forms by Intl.PluralRules("ar")', async () => {
    await i18n.changeLanguage('ar');
    const rules = new Intl.PluralRules('ar');
    const expected: Record<number, string> = {
      0: 'لا يوجد مرضى',
      1: 'مريض واحد',
      2: 'مريضان',
      3: '3 مرضى',
      11: '11 مريضًا',
      100: '100 مريض',
    };
    for (const count of [0, 1, 2, 3, 11, 100]) {
      const category = rules.select(count);
      expect(i18n.t('patient.count', { count })).toBe(ar[`patient.count_${category}`].replace('{{count}}', String(count)));
      expect(i18n.t('patient.count', { count })).toBe(expected[count]);
    }
    expect(rules.select(11)).toBe('many');
  });

  it('uses the zero form in English too', async () => {
    await i18n.changeLanguage('en');
    expect(i18n.t('patient.count', { count: 0 })).toBe('No patients');
    expect(i18n.t('patient.count', { count: 1 })).toBe('1 patient');
    expect(i18n.t('patient.count', { count: 5 })).toBe('5 patients');
    await i18n.changeLanguage('ar');
  });

  it('inserts placeholders without escaping and shows unknown keys as themselves', async () => {
    await i18n.changeLanguage('en');
    expect(i18n.t('settings.version', { version: '<0.3.31>' })).toBe('Version <0.3.31>');
    expect(i18n.t('no.such.key')).toBe('no.such.key');
    await i18n.changeLanguage('ar');
    expect(i18n.t('settings.display.numberFormat')).toBe('تنسيق الأرقام');
    expect(i18n.t('settings.display.numberFormat.description')).toBe('اختر طريقة عرض الأرقام في التطبيق');
  });

  it('reads the stored language and counts anything else as Arabic', () => {
    const store = new Map<string, string>();
    const fake = { getItem: (k: string) => store.get(k) ?? null } as Storage;
    const original = globalThis.localStorage;
    Object.defineProperty(globalThis, 'localStorage', { value: fake, configurable: true });
    try {
      expect(readStoredLanguage()).toBe('ar');
      store.set('morvid-language', 'en');
      expect(readStoredLanguage()).toBe('en');
      store.set('morvid-language', 'fr');
      expect(readStoredLanguage()).toBe('ar');
    } finally {
      Object.defineProperty(globalThis, 'localStorage', { value: original, configurable: true });
    }
  });
});
