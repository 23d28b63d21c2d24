/** An amount in Syrian pounds, without fraction digits, in the interface language and numbering system. */

import { useNumberLocale } from '../../i18n/hooks';
import { cachedNumberFormat, effectiveLocale } from '../../lib/locale/number';

const CURRENCY = { style: 'currency', currency: 'SYP', minimumFractionDigits: 0, maximumFractionDigits: 0 } as const;

export function formatCurrency(amount: number, locale: string): string {
  return cachedNumberFormat(effectiveLocale(locale), CURRENCY).format(amount);
}

export function FormattedCurrency({ amount, className }: { amount: number; className?: string }) {
  const locale = useNumberLocale();
  return <span className={className}>{formatCurrency(amount, locale)}</span>;
}
