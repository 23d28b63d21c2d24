/**
 * The calendar's times (the events' "09:00 - 09:20" and the hour labels of the time axis, 24-hour,
 * in the calendar's locale) with one Intl.DateTimeFormat per locale for the life of the page. The
 * calendar library builds a new formatter for every event's start-to-end text and for every hour
 * label on every draw, which costs more than the rest of drawing a busy week; this gives the same
 * text from formatters made once.
 */

/** What the calendar hands a formatting function: its dates as UTC-coded markers of local time. */
export interface TimeLabelArg {
  date: { marker: Date };
  localeCodes: readonly string[];
}

export interface EventTimeArg {
  start: { marker: Date };
  end?: { marker: Date } | null;
  localeCodes: readonly string[];
  defaultSeparator?: string;
}

const formats = new Map<string, Intl.DateTimeFormat>();

function clockOf(codes: readonly string[]): Intl.DateTimeFormat {
  const key = codes.join(',');
  let format = formats.get(key);
  if (!format) {
    format = new Intl.DateTimeFormat([...codes], { hour: '2-digit', minute: '2-digit', hour12: false, timeZone: 'UTC' });
    formats.set(key, format);
  }
  return format;
}

// The library drops left-to-right marks and folds runs of spaces; so does this.
function clockText(marker: Date, codes: readonly string[]): string {
  return clockOf(codes).format(marker).replace(/\u200e/g, '').replace(/\s+/g, ' ').trim();
}

/** An event's time, or its start and end joined by the calendar's separator. */
export function eventTimeText(arg: EventTimeArg): string {
  const start = clockText(arg.start.marker, arg.localeCodes);
  if (!arg.end) return start;
  const end = clockText(arg.end.marker, arg.localeCodes);
  return start === end ? start : `${start}${arg.defaultSeparator ?? ''}${end}`;
}

/** An hour label of the time axis. */
export function slotLabelText(arg: TimeLabelArg): string {
  return clockText(arg.date.marker, arg.localeCodes);
}
