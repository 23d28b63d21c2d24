// @vitest-environment jsdom
// Numbers in the chosen digits: every number put into a translated text, the texts' own digits,
// and the screens drawn again when the numbering preference changes.
import { act, cleanup, render, screen } from '@testing-library/react';
import { useTranslation } from 'react-i18next';
import { afterEach, beforeAll, describe, expect, it } from 'vitest';
import { i18n, initI18n } from '../../src/i18n';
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
