/** Counts for plural texts: the count that selects the form and n, the count in the interface's digits. */

import { useCallback } from 'react';
import { useTranslation } from 'react-i18next';
import { formatNumberWithLocale } from '../../lib/locale/number';

export function interfaceNumberLocale(language: string | undefined): string {
  return language?.startsWith('ar') ? 'ar-SY' : 'en';
}

export function useCountParams(): (count: number) => { count: number; n: string } {
  const { i18n } = useTranslation();
  const locale = interfaceNumberLocale(i18n.language);
  return useCallback((count: number) => ({ count, n: formatNumberWithLocale(count, locale) }), [locale]);
}

export function useFormatNumber(): (value: number) => string {
  const { i18n } = useTranslation();
  const locale = interfaceNumberLocale(i18n.language);
  return useCallback((value: number) => formatNumberWithLocale(value, locale), [locale]);
}
