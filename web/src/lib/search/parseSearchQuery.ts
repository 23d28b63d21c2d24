/**
 * What a typed search means: four digits from 19.. or 20.. are a year of birth (and the screens also
 * read them as the end of a phone), two or more digits alone the end of a phone number, anything
 * else a name. Digits count alike in either numeral set.
 */

import { normalizeArabic, toAsciiDigits } from '../normalize';

export type QueryType = 'year' | 'phone' | 'name';

export interface ParsedSearchQuery {
  /** The trimmed query as typed. */
  trimmed: string;
  type: QueryType;
  /** The year of birth for a "year" query, else null. */
  year: number | null;
  /** The query folded by normalizeArabic (the global search matches visits and appointments with it). */
  normalized: string;
}

export function parseSearchQuery(query: string): ParsedSearchQuery {
  const trimmed = query.trim();
  const digits = toAsciiDigits(trimmed);
  const normalized = normalizeArabic(trimmed);
  if (/^(19|20)[0-9]{2}$/.test(digits)) return { trimmed, type: 'year', year: parseInt(digits, 10), normalized };
  if (/^[0-9]{2,}$/.test(digits)) return { trimmed, type: 'phone', year: null, normalized };
  return { trimmed, type: 'name', year: null, normalized };
}
