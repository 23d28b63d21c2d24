/** A number in the current language with the given digits or, without, the user's preference. */

import { useTranslation } from 'react-i18next';
import { formatNumberWithLocale, numberLocale } from '../../lib/locale/number';
import { useNumberingSystem, type NumberingSystem } from '../../lib/preferences/numberingSystem';

export interface FormattedNumberProps {
  value: number;
  numberingSystem?: NumberingSystem;
  className?: string;
}

export function FormattedNumber({ value, numberingSystem, className }: FormattedNumberProps) {
  const { i18n } = useTranslation();
  const preference = useNumberingSystem();
  const locale = numberLocale(i18n.language ?? 'ar', numberingSystem ?? preference);
  return <span className={className}>{formatNumberWithLocale(value, locale)}</span>;
}
