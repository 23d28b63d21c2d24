/** Language-dependent values for components: the direction and the number locale. */

import { useTranslation } from 'react-i18next';
import { uiFormat, type UiFormat } from '../lib/locale/format';
import { numberLocale } from '../lib/locale/number';
import { useNumberingSystem } from '../lib/preferences/numberingSystem';
import { languageDirection } from './index';

export function useDirection(): 'rtl' | 'ltr' {
  const { i18n } = useTranslation();
  return languageDirection(i18n.language);
}

/** The number locale of the current language and numbering preference ("ar-SY-u-nu-latn", …). */
export function useNumberLocale(): string {
  const { i18n } = useTranslation();
  const system = useNumberingSystem();
  return numberLocale(i18n.language ?? 'ar', system);
}

/** The formatter of the current language and numbering preference: numbers, sizes, durations, dates. */
export function useUiFormat(): UiFormat {
  const { i18n } = useTranslation();
  const system = useNumberingSystem();
  return uiFormat(i18n.language, system);
}
