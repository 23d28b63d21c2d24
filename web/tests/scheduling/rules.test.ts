// The scheduling rules as tables: a day's schedule checks, slots in a day's sessions, the walk-in
// state machine with the statuses it writes, queue numbers and waiting times, the dashboard's
// availability bar, the booking form's times and conflicts verdicts, the calendar title's month
// names, and two results checked against independent implementations: the default types' ids
// (python3 uuid.uuid5) and recurring series (python3-dateutil's rrule).
import { spawnSync } from 'node:child_process';
import { describe, expect, it } from 'vitest';
import type { AppointmentDoc, AppointmentStatus, WalkinStatus } from '../../src/db';
import { APPOINTMENT_TYPE_NAMESPACE, buildDefaultAppointmentTypes, DEFAULT_APPOINTMENT_TYPES, defaultAppointmentTypeId } from '../../src/lib/appointments/defaultTypes';
import { evaluateConflicts } from '../../src/lib/appointments/appointmentOps';
import { atLocal, bookingTimes, followStart, initialBookingForm, plannedSlots } from '../../src/lib/appointments/booking';
import { localizeCalendarTitle } from '../../src/lib/appointments/calendarTitle';
import { eventTimeText, slotLabelText } from '../../src/lib/appointments/eventTime';
import { readWindow } from '../../src/lib/appointments/reads';
import { formatDate, formatRange } from '@fullcalendar/core';
import { formatMonth } from '../../src/lib/locale/months';
import { clampOccurrenceCount, previewOccurrences, recurrenceDates } from '../../src/lib/appointments/recurrence';
import { availabilityOf, bookedByDoctor, elapsedText, slotsToday, todayStatusCounts } from '../../src/lib/dashboard/stats';
import { countScheduleSlots, defaultWeek, validateDaySchedule, type ScheduleDay } from '../../src/lib/schedule/week';
import {
  buildQueue,
  estimatedWaitMinutes,
  getAllowedWalkinTransitions,
  isWalkinTransitionAllowed,
  nextPositionAmong,
  walkinToAppointmentStatus,
} from '../../src/lib/walkin/walkin';

const PY = '/usr/bin/python3';

function python(script: string, input: unknown): unknown {
  const run = spawnSync(PY, ['-c', script], { input: JSON.stringify(input), encoding: 'utf8' });
  if (run.status !== 0) throw new Error(`python3: ${run.stderr}`);
  return JSON.parse(run.stdout);
}

const s = (sessionName: string, startTime: string, endTime: string) => ({ sessionName, startTime, endTime });
const day = (dayOfWeek: number, sessions: ScheduleDay['sessions']): ScheduleDay => ({ dayOfWeek, isWorkingDay: true, sessions });

describe('validateDaySchedule', () => {
  it.each([
    ['the default day', day(0, defaultWeek()[0].sessions), []],
    ['13:00 to 13:00', day(1, [s('ظهر', '13:00', '13:00')]), ['الاثنين: ظهر - end <= start']],
    ['end before start', day(2, [s('ليلي', '22:00', '08:00')]), ['الثلاثاء: ليلي - end <= start']],
    ['back to back', day(3, [s('أ', '09:00', '13:00'), s('ب', '13:00', '17:00')]), []],
    ['one minute over', day(4, [s('أ', '09:00', '13:00'), s('ب', '12:59', '14:00')]), ['الخميس: overlap']],
    ['one inside another', day(6, [s('أ', '09:00', '17:00'), s('ب', '10:00', '11:00')]), ['السبت: overlap']],
    ['unreadable time', day(5, [s('س', '', '10:00')]), ['الجمعة: س - end <= start']],
    [
      'three sessions, two faults',
      day(0, [s('أ', '09:00', '12:00'), s('ب', '11:00', '11:00'), s('ج', '11:30', '13:00')]),
      ['الأحد: ب - end <= start', 'الأحد: overlap', 'الأحد: overlap'],
    ],
  ])('%s', (_name, input, expected) => {
    expect(validateDaySchedule(input)).toEqual(expected);
  });

  it('the default week: Sunday to Thursday two sessions, Friday and Saturday off', () => {
    const week = defaultWeek();
    expect(week.map((d) => [d.dayOfWeek, d.isWorkingDay, d.sessions.length])).toEqual([
      [0, true, 2], [1, true, 2], [2, true, 2], [3, true, 2], [4, true, 2], [5, false, 0], [6, false, 0],
    ]);
    expect(week[0].sessions).toEqual([s('صباحي', '09:00', '13:00'), s('مسائي', '17:00', '21:00')]);
  });
});

describe('countScheduleSlots and the availability bar', () => {
  it.each([
    [[s('', '09:00', '13:00'), s('', '17:00', '21:00')], 30, 16],
    [[s('', '09:00', '13:00'), s('', '17:00', '21:00')], 45, 10],
    [[s('', '09:00', '09:50')], 15, 3],
    [[s('', '13:00', '09:00'), s('', '09:00', '10:00')], 30, 2],
    [[], 30, 0],
    [undefined, 30, 0],
  ])('%j at %i minutes gives %i', (sessions, slot, expected) => {
    expect(countScheduleSlots(sessions, slot)).toBe(expected);
  });

  it.each([
    [16, 3, 13, 'green'],
    [16, 12, 4, 'green'],
    [16, 13, 3, 'amber'],
    [16, 16, 0, 'red'],
    [16, 20, 0, 'red'],
  ])('%i slots, %i booked: %i free, %s', (total, booked, free, tone) => {
    const a = availabilityOf(total, booked);
    expect([a.available, a.tone]).toEqual([free, tone]);
    expect(a.percent).toBeLessThanOrEqual(100);
  });

  it("counts only doctors with a working row for today, the last row read winning", () => {
    const doctor = (id: string) => ({ id, fullName: id }) as never;
    const row = (doctorId: string, dayOfWeek: number, isWorkingDay: boolean, end: string) =>
      ({ doctorId, dayOfWeek, isWorkingDay, sessions: [s('', '09:00', end)] }) as never;
    const result = slotsToday([doctor('a'), doctor('b'), doctor('c')], [row('a', 2, true, '10:00'), row('a', 2, true, '11:00'), row('b', 2, false, '13:00'), row('c', 3, true, '13:00')], 2, 30);
    expect(result.map((r) => [r.doctor.id, r.totalSlots])).toEqual([['a', 4]]);
  });
});

describe('walk-in state machine', () => {
  const ALL: WalkinStatus[] = ['waiting', 'called', 'being_seen', 'completed', 'left'];
  const ALLOWED: Record<WalkinStatus, WalkinStatus[]> = {
    waiting: ['called', 'left'],
    called: ['being_seen', 'left'],
    being_seen: ['completed', 'called'],
    completed: [],
    left: [],
  };
  it('allows exactly the table', () => {
    for (const from of ALL) for (const to of ALL) expect(isWalkinTransitionAllowed(from, to), `${from} -> ${to}`).toBe(ALLOWED[from].includes(to));
    expect(getAllowedWalkinTransitions('nonsense')).toEqual([]);
    expect(getAllowedWalkinTransitions('toString')).toEqual([]);
  });

  it.each<[WalkinStatus, AppointmentStatus, AppointmentStatus]>([
    ['completed', 'checked_in', 'completed'],
    ['left', 'checked_in', 'cancelled'],
    ['called', 'checked_in', 'checked_in'],
    ['being_seen', 'booked', 'checked_in'],
    ['waiting', 'no_show', 'checked_in'],
  ])('%s from status %s writes %s', (next, current, written) => {
    expect(walkinToAppointmentStatus(next, current)).toBe(written);
  });
});

describe('queue numbers and waiting times', () => {
  it.each([
    [[], 1],
    [[{ queuePosition: 1 }, { queuePosition: 2 }, { queuePosition: 3 }], 4],
    [[{ queuePosition: 5 }, { queuePosition: null }, { queuePosition: 2 }], 6],
    [[{ queuePosition: null }], 1],
  ])('after %j the next is %i', (walkIns, expected) => {
    expect(nextPositionAmong(walkIns as never)).toBe(expected);
  });

  const entries = (statuses: WalkinStatus[]) => statuses.map((walkinStatus) => ({ walkinStatus }));
  it.each([
    [4, ['waiting', 'called', 'being_seen', 'completed'], 30],
    [1, ['waiting', 'waiting'], 0],
    [2, ['waiting', 'waiting'], 15],
    [9, ['waiting', 'called', 'waiting'], 45],
    [3, ['being_seen', 'waiting'], 15],
  ] as const)('number %i among %j waits %i minutes', (n, statuses, minutes) => {
    expect(estimatedWaitMinutes(n, entries([...statuses]))).toBe(minutes);
  });

  it("holds the day's walk-ins that are not cancelled, by number, a missing status waiting", () => {
    const dayStart = new Date(2026, 5, 10).getTime();
    const w = (id: string, at: number, queuePosition: number, status: AppointmentStatus, walkinStatus: WalkinStatus | null, isWalkIn = true) =>
      ({ id, isWalkIn, startTime: at, queuePosition, status, walkinStatus, patientId: `p-${id}`, createdAt: at }) as AppointmentDoc;
    const queue = buildQueue(
      [
        w('c', dayStart + 3_600_000, 3, 'checked_in', null),
        w('a', dayStart + 60_000, 1, 'completed', 'completed'),
        w('b', dayStart + 120_000, 2, 'cancelled', 'left'),
        w('late', dayStart + 86_400_000, 1, 'checked_in', 'waiting'),
        w('booked', dayStart + 1000, 0, 'booked', null, false),
      ],
      dayStart,
      new Map([['p-c', 'سامر']]),
    );
    expect(queue.map((e) => [e.id, e.queueNumber, e.walkinStatus, e.patientName])).toEqual([
      ['a', 1, 'completed', null],
      ['c', 3, 'waiting', 'سامر'],
    ]);
  });
});

describe('booking form', () => {
  const doctor = { id: 'd1', fullName: 'د. سامي' } as never;
  const type45 = { id: 't45', durationMinutes: 45, defaultPaymentAmount: 20000 } as never;

  it('opens an edit on its stored end and fee, and moves the end only on a change', () => {
    const start = new Date(2026, 2, 2, 10, 0).getTime();
    const editing = { id: 'a', patientId: 'p', doctorId: 'd1', appointmentTypeId: 't30', startTime: start, endTime: start + 20 * 60_000, isWalkIn: false, paymentAmount: 5, paymentStatus: 'paid', notes: '' } as AppointmentDoc;
    const form = initialBookingForm(editing, null, [doctor]);
    expect([form.startTime, form.endTime, form.paymentAmount]).toEqual(['10:00', '10:20', '5']);
    const moved = followStart({ ...form, appointmentTypeId: 't45' }, type45, 30);
    expect([moved.endTime, moved.paymentAmount]).toEqual(['10:45', '20000']);
    expect(followStart({ ...form, startTime: '11:30', appointmentTypeId: '' }, undefined, 30).endTime).toBe('12:00');
  });

  it('a walk-in is saved at local midnight without an end; a timed one with its minutes', () => {
    const base = initialBookingForm(null, null, [doctor], new Date(2026, 2, 2, 8).getTime());
    expect(base.doctorId).toBe('d1');
    expect(bookingTimes({ ...base, isWalkIn: true, startTime: '10:00' })).toEqual({ startTime: atLocal(base.date), endTime: null, duration: null });
    expect(bookingTimes({ ...base, startTime: '10:00', endTime: '10:40' })).toMatchObject({ duration: 40 });
  });

  it('a strict series is checked at every occurrence', () => {
    const base = { ...initialBookingForm(null, null, [doctor], new Date(2026, 2, 2, 8).getTime()), startTime: '10:00', endTime: '10:30' };
    expect(plannedSlots({ ...base, recurring: true, frequency: 'weekly', occurrenceCount: '3' }, null)).toHaveLength(4);
    expect(plannedSlots({ ...base, recurring: true }, { id: 'x' } as AppointmentDoc)).toHaveLength(1);
    expect(plannedSlots({ ...base, isWalkIn: true }, null)).toHaveLength(0);
  });

  it.each([
    ['none', 1, true, 0],
    ['warn', 1, true, 1],
    ['warn', 0, true, 0],
    ['strict', 1, false, 1],
    ['strict', 0, true, 0],
  ] as const)('strictness %s with %i conflicts: allowed %s, %i warnings', (strictness, n, allowed, warnings) => {
    const verdict = evaluateConflicts(Array.from({ length: n }, () => ({}) as AppointmentDoc), strictness);
    expect([verdict.allowed, verdict.warnings.length]).toEqual([allowed, warnings]);
  });
});

describe('recurring series against dateutil', () => {
  const CASES = [
    { rule: 'weekly', start: [2026, 2, 2, 10, 0], count: 3, py: 'rrule(WEEKLY, dtstart=d, count=n)' },
    { rule: 'biweekly', start: [2026, 0, 5, 9, 30], count: 5, py: 'rrule(WEEKLY, interval=2, dtstart=d, count=n)' },
    { rule: 'monthly', start: [2026, 0, 31, 10, 0], count: 6, py: 'rrule(MONTHLY, dtstart=d, count=n)' },
    { rule: 'monthly', start: [2028, 1, 29, 8, 0], count: 3, py: 'rrule(MONTHLY, dtstart=d, count=n)' },
    { rule: 'weekly', start: [2026, 2, 20, 23, 45], count: 52, py: 'rrule(WEEKLY, dtstart=d, count=n)' },
    { rule: 'weekly', start: [2026, 2, 20, 12, 0], count: 99, py: 'rrule(WEEKLY, dtstart=d, count=n)' },
    { rule: 'weekly', start: [2026, 2, 20, 12, 0], count: 0, py: 'rrule(WEEKLY, dtstart=d, count=n)' },
  ] as const;
  const pad = (n: number) => String(n).padStart(2, '0');
  const wall = (ms: number) => {
    const d = new Date(ms);
    return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}T${pad(d.getHours())}:${pad(d.getMinutes())}:00`;
  };

  it('gives the same local dates as rrule for each rule, count clamped to 1..52 plus the first', () => {
    const script = [
      'import json, sys',
      'from datetime import datetime',
      'from dateutil.rrule import rrule, WEEKLY, MONTHLY',
      'out = []',
      'for c in json.load(sys.stdin):',
      '    y, m, dd, hh, mm = c["start"]',
      '    d = datetime(y, m + 1, dd, hh, mm)',
      '    n = min(52, max(1, c["count"])) + 1',
      '    out.append([x.isoformat() for x in eval(c["py"])])',
      'print(json.dumps(out))',
    ].join('\n');
    const expected = python(script, CASES) as string[][];
    CASES.forEach((c, i) => {
      const [y, m, d, h, min] = c.start;
      const ours = recurrenceDates(c.rule, new Date(y, m, d, h, min).getTime(), clampOccurrenceCount(c.count)).map(wall);
      expect(ours, `${c.rule} ${c.start} x${c.count}`).toEqual(expected[i]);
    });
  });

  it('31 January monthly skips the short months; the preview counts from the booked date', () => {
    const start = new Date(2026, 0, 31, 10).getTime();
    expect(recurrenceDates('monthly', start, 3).map((ms) => new Date(ms).getMonth())).toEqual([0, 2, 4, 6]);
    expect(previewOccurrences('weekly', start, 12).map(wall)).toEqual(['2026-02-07T10:00:00', '2026-02-14T10:00:00', '2026-02-21T10:00:00', '2026-02-28T10:00:00', '2026-03-07T10:00:00']);
    expect(previewOccurrences('weekly', start, 2)).toHaveLength(2);
  });

  it.each([
    ['0', 1],
    ['99', 52],
    ['abc', 1],
    ['١٢', 12],
    ['', 1],
  ])('the count field %j becomes %i', (text, n) => {
    expect(clampOccurrenceCount(text)).toBe(n);
  });
});

describe('default appointment types', () => {
  it('ids are the name-based UUIDs python computes for "<doctor>:<key>"', () => {
    const doctors = ['0b6f1c1e-7a0e-4c53-9d0c-1f2e3d4c5b6a', 'doctor-1', 'طبيب'];
    const pairs = doctors.flatMap((d) => DEFAULT_APPOINTMENT_TYPES.map((t) => `${d}:${t.key}`));
    const expected = python(
      `import json, sys, uuid\nns = uuid.UUID(${JSON.stringify(APPOINTMENT_TYPE_NAMESPACE)})\nprint(json.dumps([str(uuid.uuid5(ns, n)) for n in json.load(sys.stdin)]))`,
      pairs,
    ) as string[];
    const ours = doctors.flatMap((d) => DEFAULT_APPOINTMENT_TYPES.map((t) => defaultAppointmentTypeId(d, t.key)));
    expect(ours).toEqual(expected);
  });

  it('three types, one timestamp, fixed names, lengths and colours', () => {
    const types = buildDefaultAppointmentTypes('d1', 'mv-TEST', 1234);
    expect(types.map((t) => [t.name, t.durationMinutes, t.color, t.defaultPaymentAmount, t.isActive, t.createdAt, t.updatedAt])).toEqual([
      ['استشارة عامة', 30, '#3B82F6', 0, true, 1234, 1234],
      ['متابعة', 15, '#10B981', 0, true, 1234, 1234],
      ['طوارئ', 15, '#EF4444', 0, true, 1234, 1234],
    ]);
  });
});

describe('calendar title and elapsed time', () => {
  it.each([
    ['يناير ٢٠٢٦', 0, 'يناير'],
    ['فيفري 2026', 1, 'فيفري'],
    ['مايو ٢٠٢٦', 4, 'مايو'],
    ['١ – ٧ يونيه ٢٠٢٦', 5, 'يونيه'],
    ['أوت ٢٠٢٦', 7, 'أوت'],
    ['ديسمبر ٢٠٢٦ – يناير ٢٠٢٧', 11, 'ديسمبر'],
  ])('%s: the spelling of its first month becomes the clinic month name', (title, month, spelling) => {
    expect(localizeCalendarTitle(title, new Date(2026, month, 1))).toBe(title.replace(spelling, formatMonth(month, 'long')));
  });

  it('a title without the month is kept', () => {
    expect(localizeCalendarTitle('week 12', new Date(2026, 3, 1))).toBe('week 12');
    expect(formatMonth(0, 'long')).toBe('كانون الثاني');
  });

  it.each([
    [30_000, 'time.justNow', undefined],
    [5 * 60_000, 'time.minutesAgo', 5],
    [3 * 3_600_000 + 1, 'time.hoursAgo', 3],
    [50 * 3_600_000, 'time.daysAgo', 2],
  ])('%i ms ago: %s', (age, key, count) => {
    expect(elapsedText(1_000_000_000 - age, 1_000_000_000)).toEqual(count === undefined ? { key } : { key, count });
  });
});

describe("the calendar's event times and hour labels", () => {
  // Made once per locale, they must read exactly as the calendar library's own per-event formatting.
  const at = (iso: string) => new Date(`${iso}Z`);
  it.each([
    ['2026-12-16T09:00:00', '2026-12-16T09:20:00'],
    ['2026-12-16T07:05:00', '2026-12-16T07:05:00'],
    ['2026-12-16T12:45:00', '2026-12-16T13:00:00'],
    ['2026-12-16T23:30:00', '2026-12-17T00:15:00'],
    ['2026-12-16T00:00:00', '2026-12-16T21:59:00'],
  ])('%s to %s, Arabic and English', (start, end) => {
    for (const locale of ['ar-SY', 'en']) {
      const library = formatRange(at(start), at(end), { hour: '2-digit', minute: '2-digit', hour12: false, locale, timeZone: 'UTC' });
      expect(eventTimeText({ start: { marker: at(start) }, end: { marker: at(end) }, localeCodes: [locale], defaultSeparator: ' - ' })).toBe(library);
    }
    const alone = formatDate(at(start), { hour: '2-digit', minute: '2-digit', hour12: false, locale: 'ar-SY', timeZone: 'UTC' });
    expect(eventTimeText({ start: { marker: at(start) }, end: null, localeCodes: ['ar-SY'] })).toBe(alone);
    expect(slotLabelText({ date: { marker: at(start) }, localeCodes: ['ar-SY'] })).toBe(alone);
  });
});

describe("the dashboard's counts from today's one read", () => {
  const a = (doctorId: string, status: AppointmentStatus) => ({ doctorId, status }) as AppointmentDoc;
  const today = [a('d1', 'booked'), a('d1', 'booked'), a('d2', 'checked_in'), a('d1', 'completed'), a('d2', 'no_show'), a('d2', 'completed')];
  it.each([
    [null, { booked: 2, checked_in: 1, completed: 2, no_show: 1 }],
    ['d1', { booked: 2, checked_in: 0, completed: 1, no_show: 0 }],
    ['d3', { booked: 0, checked_in: 0, completed: 0, no_show: 0 }],
  ])('statuses of doctor %s', (doctor, counts) => {
    expect(todayStatusCounts(today, doctor)).toEqual(counts);
  });
  it('slots taken per doctor leave cancelled ones out', () => {
    expect([...bookedByDoctor([...today, a('d3', 'cancelled')])].sort()).toEqual([['d1', 3], ['d2', 3]]);
  });
});

describe("the appointments page's read window", () => {
  // Local dates: 2026-12-16 is a Wednesday.
  const day = (d: number, m = 11) => new Date(2026, m, d).getTime();
  it.each([
    ['a Wednesday, weeks from Saturday', day(16), day(17), 6, day(12), day(19)],
    ['a Wednesday, weeks from Sunday', day(16), day(17), 0, day(13), day(20)],
    ['a Saturday, weeks from Saturday', day(19), day(20), 6, day(19), day(26)],
    ['a Friday, weeks from Saturday', day(18), day(19), 6, day(12), day(19)],
    ['a whole week is kept', day(12), day(19), 6, day(12), day(19)],
    ['a month grid (six weeks from Saturday) is kept', day(28, 10), day(9, 12), 6, day(28, 10), day(9, 12)],
    ['across the new year', day(31), day(32), 0, day(27), day(34)],
  ])('%s', (_name, start, end, firstDay, from, to) => {
    expect(readWindow(start, end, firstDay)).toEqual({ start: from, end: to });
  });
});
