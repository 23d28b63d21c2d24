/**
 * A time of day typed from the keyboard ("0830", "830", "8:30", "١٣٠٠"): the hours move on to the
 * minutes as people type, Arabic-Indic digits count as digits, and what the field holds is always
 * readable as "HH:MM" once complete. The time inputs of the web views either ignore typed digits
 * after the hours or draw the field right to left; the clinic's time fields use these rules in a
 * plain text field instead.
 */

import { toAsciiDigits } from '../normalize';

/** Digits typed (Arabic-Indic folded) and at most one colon, nothing else. */
function cleaned(raw: string): string {
  const folded = toAsciiDigits(raw).replace(/[٫.,؛;]/g, ':');
  let out = '';
  for (const ch of folded) {
    if (ch >= '0' && ch <= '9') out += ch;
    else if (ch === ':' && !out.includes(':')) out += ch;
  }
  return out;
}

/** Hours and minutes digits of what was typed: a first digit of 3 to 9 is an hour on its own. */
function parts(raw: string): { hours: string; minutes: string; colon: boolean } {
  const text = cleaned(raw);
  if (text.includes(':')) {
    const [h, m = ''] = text.split(':');
    return { hours: h.slice(0, 2), minutes: m.slice(0, 2), colon: true };
  }
  const hourLength = text.length > 0 && text[0] >= '3' ? 1 : 2;
  return { hours: text.slice(0, hourLength), minutes: text.slice(hourLength, hourLength + 2), colon: text.length > hourLength };
}

/** What the field shows while typing: "0830" → "08:30", "83" → "8:3", "13" → "13". */
export function typedTimeText(raw: string): string {
  const { hours, minutes, colon } = parts(raw);
  return colon ? `${hours}:${minutes}` : hours;
}

function valid(h: number, m: number): boolean {
  return Number.isInteger(h) && Number.isInteger(m) && h >= 0 && h <= 23 && m >= 0 && m <= 59;
}

/** "HH:MM" once the typing is a complete, valid time (two minute digits); "" otherwise. */
export function typedTimeValue(raw: string): string {
  const { hours, minutes } = parts(raw);
  if (hours === '' || minutes.length !== 2) return '';
  const h = Number(hours);
  const m = Number(minutes);
  return valid(h, m) ? `${String(h).padStart(2, '0')}:${minutes}` : '';
}

/**
 * The time when the field is left: what was typed completed ("8" → "08:00", "8:3" → "08:03",
 * "13" → "13:00"); "" when nothing was typed or the hours or minutes are out of range.
 */
export function completedTypedTime(raw: string): string {
  const { hours, minutes } = parts(raw);
  if (hours === '') return '';
  const h = Number(hours);
  const m = minutes === '' ? 0 : Number(minutes);
  return valid(h, m) ? `${String(h).padStart(2, '0')}:${String(m).padStart(2, '0')}` : '';
}
