/**
 * The appointments calendar: day, week and month views, 07:00 to 22:00 in 15-minute slots, with
 * its own toolbar (previous, today, next, the view's title and the three views). In Arabic it uses
 * "ar-SY" with weeks from Saturday, right to left, and the clinic's month names in the title; in
 * English weeks start on Sunday. Each appointment is one event in its type's colour showing the
 * time, the patient and the doctor with a status dot. Clicking an event edits it; selecting a range
 * books one there.
 */

import { memo, useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import FullCalendar from '@fullcalendar/react';
import dayGridPlugin from '@fullcalendar/daygrid';
import interactionPlugin from '@fullcalendar/interaction';
import timeGridPlugin from '@fullcalendar/timegrid';
import type { DatesSetArg, DateSelectArg, EventClickArg, EventContentArg, EventInput, LocaleInput } from '@fullcalendar/core';
import { Button } from '../common/Button';
import type { AppointmentDoc, AppointmentTypeDoc } from '../../db';
import { DEFAULT_APPOINTMENT_COLOR } from '../../lib/appointments/appointmentTypes';
import { localizeCalendarTitle } from '../../lib/appointments/calendarTitle';
import { eventTimeText, slotLabelText } from '../../lib/appointments/eventTime';
import { effectiveLocale, numberLocale } from '../../lib/locale/number';
import { useNumberingSystem } from '../../lib/preferences/numberingSystem';
import { calendarFirstDay } from '../../lib/appointments/reads';
import { STATUS_COLORS } from './AppointmentStatusBadge';
import './calendar.css';

export type CalendarView = 'timeGridDay' | 'timeGridWeek' | 'dayGridMonth';

export interface AppointmentCalendarProps {
  appointments: readonly AppointmentDoc[];
  patientNames: ReadonlyMap<string, string>;
  doctorNames: ReadonlyMap<string, string>;
  types: readonly AppointmentTypeDoc[];
  onRangeChange: (start: number, end: number) => void;
  onEventClick: (appointment: AppointmentDoc) => void;
  onSelectRange: (start: number, end: number, allDay: boolean) => void;
}

const VIEWS: { view: CalendarView; key: string }[] = [
  { view: 'timeGridDay', key: 'calendar.viewDay' },
  { view: 'timeGridWeek', key: 'calendar.viewWeek' },
  { view: 'dayGridMonth', key: 'calendar.viewMonth' },
];

/** Up to this many changed events are handed to the calendar one by one, more as a new source. */
const FEW_CHANGES = 8;

// Options that never change are made once: the calendar compares each option it is given again.
const PLUGINS = [timeGridPlugin, dayGridPlugin, interactionPlugin];

interface EventProps {
  appointment: AppointmentDoc;
  doctorName: string;
  color: string;
}

/** The event's content as plain nodes: hundreds of events render without a component each. */
function eventNodes(arg: EventContentArg): { domNodes: Node[] } {
  const { appointment, doctorName, color } = arg.event.extendedProps as EventProps;
  const box = document.createElement('div');
  box.className = 'morvid-event';
  box.style.borderInlineStartColor = color;
  box.dataset.testid = 'calendar-event';
  box.dataset.appointmentId = appointment.id;
  box.dataset.status = appointment.status;
  const dot = document.createElement('span');
  dot.className = 'morvid-event-dot';
  dot.style.backgroundColor = STATUS_COLORS[appointment.status] ?? STATUS_COLORS.cancelled;
  const time = document.createElement('span');
  time.className = 'morvid-event-time';
  time.textContent = arg.timeText;
  const title = document.createElement('bdi');
  title.className = 'morvid-event-title';
  title.textContent = arg.event.title;
  box.append(dot, time, title);
  if (doctorName) {
    const doctor = document.createElement('bdi');
    doctor.className = 'morvid-event-doctor';
    doctor.textContent = doctorName;
    box.append(doctor);
  }
  return { domNodes: [box] };
}

function Chevron({ back }: { back: boolean }) {
  return (
    <svg width="16" height="16" viewBox="0 0 24 24" fill="none" stroke="currentColor" strokeWidth="2" aria-hidden="true" className="rtl:-scale-x-100">
      <path d={back ? 'M15 18l-6-6 6-6' : 'M9 18l6-6-6-6'} />
    </svg>
  );
}

/**
 * Drawn again only when one of its props changes: a busy week is hundreds of events, and the pages
 * around it re-render for reasons of their own (the day list, dialogs).
 */
export const AppointmentCalendar = memo(function AppointmentCalendar({
  appointments,
  patientNames,
  doctorNames,
  types,
  onRangeChange,
  onEventClick,
  onSelectRange,
}: AppointmentCalendarProps) {
  const { t, i18n } = useTranslation();
  const arabic = i18n.language === 'ar';
  const ref = useRef<FullCalendar>(null);
  const [title, setTitle] = useState('');
  const [view, setView] = useState<CalendarView>('timeGridDay');

  // The calendar's dates and hours follow the numbering setting like every other number.
  const system = useNumberingSystem();
  const locale = useMemo<LocaleInput>(
    () =>
      arabic
        ? {
            code: effectiveLocale(numberLocale('ar', system)),
            week: { dow: 6, doy: 12 },
            direction: 'rtl',
            buttonText: { prev: t('calendar.previous'), next: t('calendar.next'), today: t('calendar.today'), month: t('calendar.viewMonth'), week: t('calendar.viewWeek'), day: t('calendar.viewDay') },
            moreLinkText: t('calendar.more'),
          }
        : { code: effectiveLocale(numberLocale('en', system)), week: { dow: 0, doy: 6 }, direction: 'ltr', moreLinkText: t('calendar.more') },
    [arabic, t, system],
  );

  const colorOf = useMemo(() => new Map(types.map((ty) => [ty.id, ty.color ?? DEFAULT_APPOINTMENT_COLOR])), [types]);
  const walkInTitle = t('appointment.walkIn');
  // Each event with what it was made from: an appointment shown as it was keeps its event.
  const made = useRef(new Map<string, { from: string; event: EventInput }>());
  const events = useMemo<EventInput[]>(() => {
    const next = new Map<string, { from: string; event: EventInput }>();
    const list = appointments.map((a) => {
      const color = colorOf.get(a.appointmentTypeId) ?? DEFAULT_APPOINTMENT_COLOR;
      const name = a.patientId ? patientNames.get(a.patientId) : undefined;
      const doctorName = doctorNames.get(a.doctorId) ?? '';
      const from = JSON.stringify([a, name ?? walkInTitle, doctorName, color]);
      const kept = made.current.get(a.id);
      if (kept && kept.from === from) {
        next.set(a.id, kept);
        return kept.event;
      }
      // A cancelled slot is drawn hollow and struck through: it no longer holds the time.
      const cancelled = a.status === 'cancelled';
      const event: EventInput = {
        id: a.id,
        title: name ?? walkInTitle,
        start: a.startTime,
        ...(typeof a.endTime === 'number' ? { end: a.endTime } : {}),
        backgroundColor: cancelled ? 'transparent' : color,
        borderColor: color,
        textColor: cancelled ? 'hsl(var(--muted-foreground))' : undefined,
        classNames: cancelled ? ['morvid-event-cancelled'] : [],
        extendedProps: { appointment: a, doctorName, color } satisfies EventProps,
      };
      next.set(a.id, { from, event });
      return event;
    });
    made.current = next;
    return list;
  }, [appointments, patientNames, doctorNames, colorOf, walkInTitle]);

  // The calendar is given its first events as an option; later changes go through its API. A few
  // changed events (a booking, a status) go one by one: the option given again makes it take every
  // event anew and draw them all (a booking redrew the whole day). Many (a new week's read, the
  // first read of a page that mounted the calendar before it) go as one new source: each event
  // added or removed by itself is one action of the calendar, which rebuilds its whole event store,
  // so a week of n events took n rebuilds of up to n events (1,050 events: 2.7 s).
  const firstEvents = useRef(events);
  const given = useRef<EventInput[]>(events);
  useEffect(() => {
    const calendar = ref.current?.getApi();
    if (!calendar || given.current === events) return;
    const now = new Set(events);
    const before = new Set(given.current);
    given.current = events;
    const gone = [...before].filter((event) => !now.has(event));
    const added = events.filter((event) => !before.has(event));
    calendar.batchRendering(() => {
      if (gone.length + added.length > FEW_CHANGES) {
        calendar.removeAllEventSources();
        calendar.removeAllEvents();
        calendar.addEventSource(events);
        return;
      }
      for (const event of gone) calendar.getEventById(event.id as string)?.remove();
      for (const event of added) calendar.addEvent(event);
    });
  }, [events]);

  const datesSet = useCallback(
    (arg: DatesSetArg) => {
      setTitle(arabic ? localizeCalendarTitle(arg.view.title, arg.view.currentStart) : arg.view.title);
      setView(arg.view.type as CalendarView);
      onRangeChange(arg.start.getTime(), arg.end.getTime());
    },
    [arabic, onRangeChange],
  );
  const api = () => ref.current?.getApi();
  // The pages pass new handlers on every render; the calendar keeps one of each that calls the latest.
  const handlers = useRef({ onEventClick, onSelectRange });
  handlers.current = { onEventClick, onSelectRange };
  const eventClick = useCallback((arg: EventClickArg) => handlers.current.onEventClick((arg.event.extendedProps as EventProps).appointment), []);
  const select = useCallback((arg: DateSelectArg) => {
    handlers.current.onSelectRange(arg.start.getTime(), arg.end.getTime(), arg.allDay);
    arg.view.calendar.unselect();
  }, []);

  const firstDay = calendarFirstDay(i18n.language);
  // The same element while only the toolbar's title and view change: each new element would make
  // the calendar take all its options again and draw and measure the whole grid a second time.
  const grid = useMemo(
    () => (
      <FullCalendar
        ref={ref}
        plugins={PLUGINS}
        initialView="timeGridDay"
        headerToolbar={false}
        locale={locale}
        direction={arabic ? 'rtl' : 'ltr'}
        firstDay={firstDay}
        slotMinTime="07:00:00"
        slotMaxTime="22:00:00"
        slotDuration="00:15:00"
        slotLabelInterval="01:00"
        slotLabelFormat={slotLabelText}
        eventTimeFormat={eventTimeText}
        allDaySlot={false}
        nowIndicator
        slotEventOverlap
        eventOrderStrict
        eventMaxStack={4}
        dayMaxEvents
        height="auto"
        expandRows
        stickyHeaderDates
        selectable
        selectMirror
        events={firstEvents.current}
        eventContent={eventNodes}
        datesSet={datesSet}
        eventClick={eventClick}
        select={select}
      />
    ),
    [locale, arabic, firstDay, datesSet, eventClick, select],
  );

  return (
    <div className="morvid-calendar flex flex-col gap-2" data-testid="appointment-calendar" data-view={view}>
      <div className="flex flex-wrap items-center justify-between gap-2">
        <div className="flex items-center gap-1">
          <Button variant="outline" size="sm" aria-label={t('calendar.previous')} data-testid="calendar-prev" onClick={() => api()?.prev()}>
            <Chevron back />
          </Button>
          <Button variant="outline" size="sm" data-testid="calendar-today" onClick={() => api()?.today()}>
            {t('calendar.today')}
          </Button>
          <Button variant="outline" size="sm" aria-label={t('calendar.next')} data-testid="calendar-next" onClick={() => api()?.next()}>
            <Chevron back={false} />
          </Button>
        </div>
        <h2 className="text-lg font-semibold" data-testid="calendar-title">
          {title}
        </h2>
        <div className="flex items-center gap-1" role="group">
          {VIEWS.map((v) => (
            <Button
              key={v.view}
              size="sm"
              variant={view === v.view ? 'primary' : 'outline'}
              aria-pressed={view === v.view}
              data-testid={`calendar-view-${v.view}`}
              onClick={() => api()?.changeView(v.view)}
            >
              {t(v.key)}
            </Button>
          ))}
        </div>
      </div>
      {grid}
    </div>
  );
});
