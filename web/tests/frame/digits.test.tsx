// @vitest-environment jsdom
// Numbers in the chosen digits: every number put into a translated text, the texts' own digits,
// and the screens drawn again when the numbering preference changes.
import { act, cleanup, render, screen } from '@testing-library/react';
import { useTranslation } from 'react-i18next';
import { afterEach, beforeAll, describe, expect, it } from 'vitest';
import { i18n, initI18n, translationTables } from '../../src/i18n';
import { textDigitsInSystem } from '../../src/i18n/digits';
import { setNumberingSystem } from '../../src/lib/preferences/numberingSystem';

beforeAll(() => {
  initI18n();
});

describe('digits of the numbering preference', () => {
  afterEach(async () => {
    setNumberingSystem('latn');
    await i18n.changeLanguage('ar');
  });

  it('writes every number put into a text in the preferred digits; the count still chooses the form', async () => {
    await i18n.changeLanguage('ar');
    setNumberingSystem('arab');
    expect(i18n.t('patient.count', { count: 3 })).toBe('٣ مرضى');
    expect(i18n.t('patient.count', { count: 11 })).toBe('١١ مريضًا');
    expect(i18n.t('patient.count', { count: 1200 })).toBe('١٬٢٠٠ مريض');
    setNumberingSystem('latn');
    expect(i18n.t('patient.count', { count: 3 })).toBe('3 مرضى');
    await i18n.changeLanguage('en');
    expect(i18n.t('patient.count', { count: 1200 })).toBe('1,200 patients');
  });

  it("writes a text's own digits in the preferred digits, but not a Latin name's or a verbatim key's", async () => {
    await i18n.changeLanguage('ar');
    setNumberingSystem('arab');
    expect(i18n.t('db.passwordTooShort')).toContain('٨');
    expect(i18n.t('privacy.notice.encryptionBody')).toContain('AES-256');
    expect(i18n.t('settings.display.numberFormat.western')).toContain('(0-9)');
    setNumberingSystem('latn');
    expect(i18n.t('sync.chip.pendingCapped')).toContain('99');
    expect(i18n.t('settings.display.numberFormat.arabic')).toContain('٩');
  });

  it('text digits: placeholders, tags and digits joined to Latin letters stay', () => {
    expect(textDigitsInSystem('{{count2}} من 30 يومًا، AES-256 وWindows-1256 وUTF-8 وPBKDF2 و17-03-1975 <size>5</size>', 'arab')).toBe(
      '{{count2}} من ٣٠ يومًا، AES-256 وWindows-1256 وUTF-8 وPBKDF2 و١٧-٠٣-١٩٧٥ <size>٥</size>',
    );
    expect(textDigitsInSystem('أكثر من ٩٩ +٩٦٣', 'latn')).toBe('أكثر من 99 +963');
  });

  it('renders every translated screen again when the preference changes', async () => {
    await i18n.changeLanguage('ar');
    function Count() {
      const { t } = useTranslation();
      return <span data-testid="count">{t('patient.count', { count: 5 })}</span>;
    }
    render(<Count />);
    expect(screen.getByTestId('count').textContent).toBe('5 مرضى');
    act(() => setNumberingSystem('arab'));
    expect(screen.getByTestId('count').textContent).toBe('٥ مرضى');
    cleanup();
  });
});

describe('counted texts', () => {
  afterEach(async () => {
    setNumberingSystem('latn');
    await i18n.changeLanguage('ar');
  });

  it('agree with their count in Arabic and English ("1 rows" no more)', async () => {
    await i18n.changeLanguage('ar');
    setNumberingSystem('arab');
    const forms = [0, 1, 2, 3, 11, 100].map((count) => i18n.t('import.mapping.rowCount', { count }));
    expect(forms).toEqual(['لا سجلات', 'سجل واحد', 'سجلان', '٣ سجلات', '١١ سجلًا', '١٠٠ سجل']);
    expect(i18n.t('pairing.approve.countdownCaption', { count: 3 })).toBe('سيُرفض الطلب تلقائيًا خلال ٣ ثوانٍ');
    expect(i18n.t('import.importSummary', { patients: i18n.t('counts.patients', { count: 2 }), visits: i18n.t('counts.visits', { count: 12 }) })).toBe('سيُستورد مريضان و١٢ زيارة');
    // The noun after a count the dashboard shows on its own ("١٤ متاح" was one form for all).
    expect([3, 14, 100].map((count) => i18n.t('dashboard.slotsFree', { count }))).toEqual(['مواعيد متاحة', 'موعدًا متاحًا', 'موعد متاح']);
    await i18n.changeLanguage('en');
    setNumberingSystem('latn');
    expect([1, 2].map((count) => i18n.t('import.mapping.rowCount', { count }))).toEqual(['1 row', '2 rows']);
    expect(i18n.t('db.passwordWait', { count: 1 })).toBe('Too many wrong passwords. Wait 1 second before the next attempt.');
  });

  it('every text that puts a count before its noun is a plural key with all six forms', () => {
    // Label forms ("دمج: {{count}}") read right with any number; "{{count}} سجل" does not.
    const { ar } = translationTables;
    const countBeforeNoun = Object.entries(ar).filter(([key, text]) => !/_(zero|one|two|few|many|other)$/.test(key) && /\{\{count\}\} [\u0621-\u064A]/.test(text));
    expect(countBeforeNoun.map(([key]) => key)).toEqual([]);
    // And every call of t('key', { count, … }) with a literal key names a key that exists.
    const sources = import.meta.glob<string>('../../src/**/*.{ts,tsx}', { query: '?raw', import: 'default', eager: true });
    const unknown: string[] = [];
    for (const [file, source] of Object.entries(sources)) {
      for (const m of source.matchAll(/\bt\(\s*'([^']+)'\s*,\s*\{([^}]*)\}/g)) {
        if (!/\bcount\b/.test(m[2]) || m[2].includes('t(')) continue;
        if (!(m[1] in ar) && !(`${m[1]}_other` in ar)) unknown.push(`${file}: ${m[1]}`);
      }
    }
    expect(unknown).toEqual([]);
  });
});
