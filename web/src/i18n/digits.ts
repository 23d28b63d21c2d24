/**
 * Digits written into the translation texts themselves ("at least 8 characters", "30 days"): the
 * tables hold them in either system, and they are shown in the digits of the numbering preference
 * like every number put into a text. Placeholders and markup tags are left alone, and so are
 * digits that belong to a Latin name ("AES-256", "UTF-8", "PBKDF2"); a few keys show a digit
 * system on purpose (the numbering setting's own cards) and keep their digits.
 */

import { digitsInSystem } from '../lib/locale/format';
import type { NumberingSystem } from '../lib/preferences/numberingSystem';
import type { FlatTable } from './merge';

// A placeholder, a markup tag, or a whole run of digits not joined to a Latin letter (directly or by "-").
const PIECES = /(\{\{[^}]*\}\}|<\/?[a-zA-Z]+>)|(?<![A-Za-z]-?)(?<![0-9\u0660-\u0669])[0-9\u0660-\u0669]+/g;

/** One text with its own digits in the system. */
export function textDigitsInSystem(text: string, system: NumberingSystem): string {
  return text.replace(PIECES, (piece, kept: string | undefined) => (kept ? piece : digitsInSystem(piece, system)));
}

/** A table with the digits of every text (but the verbatim keys') in the system. */
export function tableDigitsInSystem(table: FlatTable, system: NumberingSystem, verbatimKeys: ReadonlySet<string>): FlatTable {
  const out: FlatTable = {};
  for (const [key, text] of Object.entries(table)) out[key] = verbatimKeys.has(key) ? text : textDigitsInSystem(text, system);
  return out;
}
