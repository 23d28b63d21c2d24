/**
 * A patient to create from a search that found nothing useful: a run of 8 or more digits in the
 * text is the phone, the rest the name.
 */

import { toAsciiDigits } from '../normalize';

export function parseCreateQuery(text: string): { fullName: string; phone: string } {
  const folded = toAsciiDigits(text.trim());
  let longest = '';
  for (const run of folded.match(/[0-9]+/g) ?? []) if (run.length > longest.length) longest = run;
  if (longest.length < 8) return { fullName: folded, phone: '' };
  return { fullName: folded.replace(longest, '').trim(), phone: longest };
}
