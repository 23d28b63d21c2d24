// @vitest-environment jsdom
// Counts in the import wizard's texts: a counted noun takes the Arabic plural form its number asks
// for (one, two, three to ten, eleven to ninety-nine, hundreds: "سجل واحد", "سجلان", "٣ سجلات",
// "١١ سجلًا", "١٠٠ سجل"), never "1 rows"; the number follows the numbering setting; a sentence
// that carries a count gets it through a counted noun or a plural key of its own.
import { act, cleanup, render, screen } from '@testing-library/react';
import { afterEach, beforeAll, describe, expect, it } from 'vitest';
import { i18n, initI18n } from '../../src/i18n';
import { pluralBaseKeys } from '../../src/i18n/merge';
import { useImportNumbers, type CountedNoun } from '../../src/components/import/useImportNumbers';
import { setNumberingSystem } from '../../src/lib/preferences/numberingSystem';
import * as importTexts from '../../src/i18n/locales/import';
import * as wizardTexts from '../../src/i18n/locales/importWizard';
import * as exportTexts from '../../src/i18n/locales/export';

beforeAll(() => {
  initI18n();
});
afterEach(async () => {
  cleanup();
  setNumberingSystem('latn');
  await act(() => i18n.changeLanguage('ar'));
});

function Counted({ noun, counts }: { noun: CountedNoun; counts: number[] }) {
  const { counted } = useImportNumbers();
  return (
    <ul>
      {counts.map((c) => (
        <li key={c} data-testid={`n-${c}`}>
          {counted(noun, c)}
        </li>
      ))}
    </ul>
  );
}

const COUNTS = [0, 1, 2, 3, 10, 11, 99, 100, 101, 1000];
const shown = () => COUNTS.map((c) => screen.getByTestId(`n-${c}`).textContent);

describe('counted nouns', () => {
  it.each([
    ['records', 'latn', ['لا سجلات', 'سجل واحد', 'سجلان', '3 سجلات', '10 سجلات', '11 سجلًا', '99 سجلًا', '100 سجل', '101 سجل', '1,000 سجل']],
    ['records', 'arab', ['لا سجلات', 'سجل واحد', 'سجلان', '٣ سجلات', '١٠ سجلات', '١١ سجلًا', '٩٩ سجلًا', '١٠٠ سجل', '١٠١ سجل', '١٬٠٠٠ سجل']],
    ['visits', 'arab', ['لا زيارات', 'زيارة واحدة', 'زيارتان', '٣ زيارات', '١٠ زيارات', '١١ زيارةً', '٩٩ زيارةً', '١٠٠ زيارة', '١٠١ زيارة', '١٬٠٠٠ زيارة']],
    ['patients', 'latn', ['لا مرضى', 'مريض واحد', 'مريضان', '3 مرضى', '10 مرضى', '11 مريضًا', '99 مريضًا', '100 مريض', '101 مريض', '1,000 مريض']],
  ] as const)('Arabic %s in %s digits', async (noun, digits, expected) => {
    setNumberingSystem(digits);
    render(<Counted noun={noun} counts={COUNTS} />);
    expect(shown()).toEqual(expected);
  });

  it('English', async () => {
    await act(() => i18n.changeLanguage('en'));
    render(<Counted noun="records" counts={COUNTS} />);
    expect(shown()).toEqual(['no records', '1 record', '2 records', '3 records', '10 records', '11 records', '99 records', '100 records', '101 records', '1,000 records']);
  });
});

describe('the tables of the import and export texts', () => {
  const modules = [importTexts, wizardTexts, exportTexts];
  const flat = (tree: Record<string, unknown>, prefix = ''): [string, string][] =>
    Object.entries(tree).flatMap(([k, v]) => (typeof v === 'string' ? [[`${prefix}${k}`, v] as [string, string]] : flat(v as Record<string, unknown>, `${prefix}${k}.`)));
  const texts = (lang: 'ar' | 'en') => new Map(modules.flatMap((m) => flat(m[lang])));

  it.each(['ar', 'en'] as const)('%s: a plural text writes its number as {{n}} (in the chosen digits), never as the raw {{count}}', (lang) => {
    const table = texts(lang);
    const plurals = pluralBaseKeys(Object.fromEntries(table));
    expect(plurals.length).toBeGreaterThan(6);
    for (const [key, text] of table) {
      if (/_(zero|one|two|few|many|other)$/.test(key)) expect(text, key).not.toContain('{{count}}');
    }
  });

  it('no sentence puts a bare number before a noun (the "1 rows" of old)', () => {
    // A number directly before a noun needs the noun's plural form: only plural keys may do it.
    for (const [key, text] of texts('ar')) {
      if (/_(zero|one|two|few|many|other)$/.test(key)) continue;
      expect(text, key).not.toMatch(/\{\{\w+\}\} (سجل|مريض|زيار|ورق|أوراق|خطأ)/);
    }
    for (const [key, text] of texts('en')) {
      if (/_(zero|one|two|few|many|other)$/.test(key)) continue;
      expect(text, key).not.toMatch(/\{\{\w+\}\} (rows|records|patients|visits|sheets|errors)\b/);
    }
  });
});
