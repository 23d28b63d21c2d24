/**
 * The one reader of dates in imported files, the same in every engine and every time zone.
 *
 * Syrian sources write the day first: a text date is read as dd/mm/yyyy, dd-mm-yyyy or dd.mm.yyyy
 * (day and month of one or two digits, a four-digit year), or as ISO yyyy-mm-dd; any of them may
 * carry a time (hh:mm or hh:mm:ss, after a blank or, for ISO, a "T"). An ISO date and time ending in
 * "Z" is an exact moment in UTC (this program's export writes visit times so), read as that moment
 * to the millisecond, so an export imported again gives the same times in every zone. Nothing else
 * is guessed at: the engine's own date parser reads "05/03/2020" as 3 May in one engine and
 * refuses it in another, so it is never used. A date that cannot be read is reported, never
 * replaced by the time of the import.
 *
 * Date cells (workbooks, Access tables) carry a calendar day and a wall-clock time with no time
 * zone. The readers turn them into the text forms above with arithmetic alone, so the day in the
 * file is the day imported whatever the computer's zone. A day without a time becomes local noon
 * of that day (a time that exists on every day, daylight-saving changes included, and that falls on
 * the same calendar day in any zone within eleven hours of this one); a day with a time becomes that
 * wall-clock time here.
 */

import { toAsciiDigits } from '../normalize';

/** A calendar day with an optional wall-clock time, as it stands in the file. */
export interface ImportDate {
  year: number;
  month: number;
  day: number;
  time?: { hour: number; minute: number; second: number };
}

/** The forms a text date may take, named in the validation messages. */
export const ACCEPTED_DATE_FORMS = 'dd/mm/yyyy, dd-mm-yyyy, dd.mm.yyyy, yyyy-mm-dd';

export const MIN_IMPORT_YEAR = 1000;
const NOON = 12;

const TIME = String.raw`(?:[ T](\d{1,2}):(\d{2})(?::(\d{2})(\.\d+)?)?)?`;
const DAY_FIRST = new RegExp(String.raw`^(\d{1,2})([/.\-])(\d{1,2})\2(\d{4})` + TIME.replace('[ T]', ' ') + '$');
const ISO = new RegExp(String.raw`^(\d{4})-(\d{1,2})-(\d{1,2})` + TIME + String.raw`(Z)?$`);

function daysInMonth(year: number, month: number): number {
  return [31, year % 4 === 0 && (year % 100 !== 0 || year % 400 === 0) ? 29 : 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31][month - 1];
}

function build(year: number, month: number, day: number, hh?: string, mm?: string, ss?: string): ImportDate | null {
  if (year < MIN_IMPORT_YEAR || month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month)) return null;
  const date: ImportDate = { year, month, day };
  if (hh !== undefined) {
    const time = { hour: Number(hh), minute: Number(mm), second: ss === undefined ? 0 : Number(ss) };
    if (time.hour > 23 || time.minute > 59 || time.second > 59) return null;
    // A cell with a time of midnight is a day (spreadsheets and Access write days so).
    if (time.hour !== 0 || time.minute !== 0 || time.second !== 0) date.time = time;
  }
  return date;
}

interface ReadText {
  date: ImportDate;
  /** An exact moment in UTC ("…T09:30:00.250Z"), in milliseconds. */
  utcMs?: number;
}

function readText(value: string): ReadText | null {
  const text = toAsciiDigits(value).trim();
  if (text === '') return null;
  const dayFirst = DAY_FIRST.exec(text);
  if (dayFirst) {
    const [, d, , m, y, hh, mm, ss] = dayFirst;
    const date = build(Number(y), Number(m), Number(d), hh, mm, ss);
    return date && { date };
  }
  const iso = ISO.exec(text);
  if (!iso) return null;
  const [, y, m, d, hh, mm, ss, fraction, zulu] = iso;
  // A bare day marked UTC says nothing of the day it was where it was written.
  if (zulu && hh === undefined) return null;
  const date = build(Number(y), Number(m), Number(d), hh, mm, ss);
  if (!date) return null;
  if (!zulu) return { date };
  const ms = fraction === undefined ? 0 : Number(`${fraction.slice(1)}00`.slice(0, 3));
  return { date, utcMs: Date.UTC(date.year, date.month - 1, date.day, Number(hh), Number(mm), ss === undefined ? 0 : Number(ss), ms) };
}

/**
 * A text date in one of the accepted forms (Arabic-Indic digits allowed), else null. A moment in
 * UTC gives its day and time in UTC.
 */
export function parseImportDateText(value: string): ImportDate | null {
  return readText(value)?.date ?? null;
}

function pad(n: number, width = 2): string {
  return String(n).padStart(width, '0');
}

/** The text form of a date as the readers hand it on: yyyy-mm-dd, with " hh:mm:ss" when it has a time. */
export function formatImportDate(date: ImportDate): string {
  const day = `${pad(date.year, 4)}-${pad(date.month)}-${pad(date.day)}`;
  return date.time ? `${day} ${pad(date.time.hour)}:${pad(date.time.minute)}:${pad(date.time.second)}` : day;
}

/** The moment a date stands for on this computer: its wall-clock time, or local noon for a day. */
export function importDateToMs(date: ImportDate): number {
  const t = date.time ?? { hour: NOON, minute: 0, second: 0 };
  const local = new Date(date.year, date.month - 1, date.day, t.hour, t.minute, t.second);
  // Years below 100 are shifted by the constructor; the reader refuses them before this.
  return local.getTime();
}

/**
 * A Date handed over by a reader that keeps the file's wall clock in the Date's UTC fields (the
 * Access reader counts days from 1899-12-30 as if in UTC): its UTC fields are the file's date.
 */
export function importDateFromUtcFields(value: Date): ImportDate | null {
  if (Number.isNaN(value.getTime())) return null;
  return build(
    value.getUTCFullYear(),
    value.getUTCMonth() + 1,
    value.getUTCDate(),
    String(value.getUTCHours()),
    pad(value.getUTCMinutes()),
    pad(value.getUTCSeconds()),
  );
}

const MS_PER_DAY = 86_400_000;
/** Days from 1899-12-30 (the 1900 system, past its phantom 29 February) to 1970-01-01. */
const SERIAL_EPOCH_1900 = 25_569;
/** The 1904 system counts from 1904-01-01. */
const SERIAL_EPOCH_1904 = 24_107;

/** A spreadsheet's date serial (days, fraction of a day as time) as the date it shows. */
export function importDateFromSerial(serial: number, date1904 = false): ImportDate | null {
  if (!Number.isFinite(serial) || serial < 0) return null;
  // Serials 1 to 59 in the 1900 system lie before the day the system wrongly counts (1900-02-29).
  const days = date1904 ? serial + SERIAL_EPOCH_1900 - SERIAL_EPOCH_1904 : serial < 60 ? serial + 1 : serial;
  let ms = Math.round((days - SERIAL_EPOCH_1900) * MS_PER_DAY);
  // Rounded to the second, as the sheet shows it (a serial holds the time as a binary fraction).
  ms = Math.round(ms / 1000) * 1000;
  return importDateFromUtcFields(new Date(ms));
}

/**
 * A visit date cell: a text in one of the accepted forms (a moment in UTC as that moment), a Date
 * from a reader (its UTC fields), milliseconds as a number or as a text of at least ten digits;
 * null when the cell is empty.
 * Returns the moment, or 'invalid' when the cell holds something else.
 */
export function readImportDateCell(value: unknown): number | null | 'invalid' {
  if (value === undefined || value === null) return null;
  if (value instanceof Date) {
    const date = importDateFromUtcFields(value);
    return date ? importDateToMs(date) : 'invalid';
  }
  if (typeof value === 'number') return Number.isFinite(value) ? value : 'invalid';
  if (typeof value !== 'string') return 'invalid';
  const text = toAsciiDigits(value).trim();
  if (text === '') return null;
  if (/^\d{10,}$/.test(text)) return Number(text);
  const read = readText(text);
  if (!read) return 'invalid';
  return read.utcMs ?? importDateToMs(read.date);
}

/** The year of a full date written in a year-of-birth cell, else null. */
export function yearOfDateText(value: string): number | null {
  return parseImportDateText(value)?.year ?? null;
}
