/** Counts for plural texts: the count that selects the form and n, the count in the interface's digits. */

import { useCallback } from 'react';
import { useUiFormat } from '../../i18n/hooks';

export function useCountParams(): (count: number) => { count: number; n: string } {
  const format = useUiFormat();
  return useCallback((count: number) => ({ count, n: format.number(count) }), [format]);
}

export function useFormatNumber(): (value: number) => string {
  const format = useUiFormat();
  return useCallback((value: number) => format.number(value), [format]);
}
