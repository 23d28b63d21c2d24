/**
 * Tanween written on the letter it belongs to: "يدويًا", not "يدوياً". The UI font has no anchor for
 * the mark on an alef and draws it floating above the line; on the letter before the alef (the
 * usual modern spelling) it sits where a reader expects it. The texts keep either spelling; the
 * Arabic table is read with the mark moved.
 */

const ALEF_THEN_FATHATAN = /\u0627\u064B/g;

export function tanweenOnLetter(text: string): string {
  return text.includes('\u064B') ? text.replace(ALEF_THEN_FATHATAN, '\u064B\u0627') : text;
}

export function tanweenOnLetters<T extends Record<string, string>>(table: T): T {
  return Object.fromEntries(Object.entries(table).map(([key, value]) => [key, tanweenOnLetter(value)])) as T;
}
