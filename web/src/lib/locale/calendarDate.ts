/**
 * Calendar dates: a day with no time of day (a follow-up date). Stored as the milliseconds of that
 * date's UTC midnight, and read and shown as that same date in every time zone: never through the
 * local clock, which west of UTC would turn 17 December into the evening of the 16th. Every screen
 * that writes, shows or compares a calendar date goes through these functions.
 */

const pad = (n: number, width = 2) => String(n).padStart(width, '0');

/** "YYYY-MM-DD" of a stored calendar date (a date input's value); empty for none. */
export function calendarDateText(ms: number | null | undefined): string {
  if (typeof ms !== 'number' || !Number.isFinite(ms)) return '';
  const d = new Date(ms);
  return `${pad(d.getUTCFullYear(), 4)}-${pad(d.getUTCMonth() + 1)}-${pad(d.getUTCDate())}`;
}

/** The stored value of a date input's "YYYY-MM-DD": that date's UTC midnight; null when empty or unreadable. */
export function calendarDateValue(text: string): number | null {
  const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(text);
  if (!m) return null;
  const ms = Date.UTC(Number(m[1]), Number(m[2]) - 1, Number(m[3]));
  return calendarDateText(ms) === text ? ms : null;
}

/** The calendar date (as stored) of the local day holding `instant`: today's date on this computer. */
export function calendarDateOfLocalDay(instant: number = Date.now()): number {
  const d = new Date(instant);
  return Date.UTC(d.getFullYear(), d.getMonth(), d.getDate());
}

/**
 * A stored calendar date as the local midnight of that date, for the date formatters (which write
 * the local day of an instant): the formatted text then names the stored date.
 */
export function calendarDateAsLocal(ms: number): Date {
  const d = new Date(ms);
  return new Date(d.getUTCFullYear(), d.getUTCMonth(), d.getUTCDate());
}
