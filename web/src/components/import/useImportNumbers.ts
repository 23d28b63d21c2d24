/**
 * Numbers in the import's and the export's texts, in the user's numbering: `num` writes a number,
 * `year` a year (no grouping), and `counted` a counted noun ("سجل واحد", "سجلان", "٣ سجلات",
 * "١١ سجلًا") whose plural form follows the count, to be put into a sentence.
 */

import { useMemo } from 'react';
import { useTranslation } from 'react-i18next';
import { useNumberLocale } from '../../i18n/hooks';
import { formatNumberWithLocale, formatNumberWithLocaleUngrouped } from '../../lib/locale/number';

export type CountedNoun = 'records' | 'patients' | 'newPatients' | 'visits' | 'sheets' | 'errors';

export interface ImportNumbers {
  num: (value: number) => string;
  year: (value: number) => string;
  /** The options of a plural key whose text writes the number as {{n}}. */
  plural: (count: number) => { count: number; n: string };
  counted: (noun: CountedNoun, count: number) => string;
}

export function useImportNumbers(): ImportNumbers {
  const { t } = useTranslation();
  const locale = useNumberLocale();
  return useMemo(() => {
    const num = (value: number) => formatNumberWithLocale(value, locale);
    const plural = (count: number) => ({ count, n: num(count) });
    return {
      num,
      year: (value: number) => formatNumberWithLocaleUngrouped(value, locale),
      plural,
      counted: (noun: CountedNoun, count: number) => t(`import.n.${noun}`, plural(count)),
    };
  }, [t, locale]);
}
