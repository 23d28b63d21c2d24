// @vitest-environment jsdom
// The calendar follows its appointments: a few changed ones are handed over one by one, many at
// once (a new week's read) as a new whole, and either way it shows exactly the appointments it is
// given, each once, with its latest status.
import { act, render } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import { AppointmentCalendar } from '../../src/components/appointments/AppointmentCalendar';
import type { AppointmentDoc } from '../../src/db';
import { sampleDocs } from '../db/helpers';

const today = new Date();
const at = (hour: number, minute: number) => new Date(today.getFullYear(), today.getMonth(), today.getDate(), hour, minute).getTime();

function appointment(id: string, hour: number, minute = 0, status: AppointmentDoc['status'] = 'booked'): AppointmentDoc {
  return { ...(sampleDocs().appointments as unknown as AppointmentDoc), id, patientId: `p-${id}`, startTime: at(hour, minute), endTime: at(hour, minute + 15), status };
}

const names = (list: AppointmentDoc[]) => new Map(list.map((a) => [`p-${a.id}`, `patient ${a.id}`]));
const noop = () => undefined;

function calendar(list: AppointmentDoc[]) {
  return <AppointmentCalendar appointments={list} patientNames={names(list)} doctorNames={new Map()} types={[]} onRangeChange={noop} onEventClick={noop} onSelectRange={noop} />;
}

/** The drawn events' appointment ids, sorted (an event drawn twice shows twice). */
const drawn = () => [...document.querySelectorAll<HTMLElement>('[data-testid="calendar-event"]')].map((e) => e.dataset.appointmentId!).sort();
const statusOf = (id: string) => document.querySelector<HTMLElement>(`[data-testid="calendar-event"][data-appointment-id="${id}"]`)?.dataset.status;
const ids = (list: AppointmentDoc[]) => list.map((a) => a.id).sort();

describe('AppointmentCalendar events', () => {
  it('draws exactly what it is given, after many changes at once and after a few', async () => {
    const first = [appointment('a', 9), appointment('b', 10)];
    const view = render(calendar(first));
    expect(drawn()).toEqual(['a', 'b']);
    // A week's read: many at once, the first ones among them.
    const week = [...first, ...Array.from({ length: 20 }, (_, i) => appointment(`w${i}`, 11 + Math.floor(i / 4), (i % 4) * 15))];
    await act(async () => view.rerender(calendar(week)));
    expect(drawn()).toEqual(ids(week));

    // A booking and a status change: a few.
    const booked = [...week.map((a) => (a.id === 'b' ? { ...a, status: 'completed' as const } : a)), appointment('new', 8)];
    await act(async () => view.rerender(calendar(booked)));
    expect(drawn()).toEqual(ids(booked));
    expect(statusOf('b')).toBe('completed');

    // Many changed at once, some of them kept: each still drawn once.
    const changed = booked.map((a, i) => (i % 2 === 0 ? { ...a, status: 'checked_in' as const } : a));
    await act(async () => view.rerender(calendar(changed)));
    expect(drawn()).toEqual(ids(changed));
    expect(statusOf('a')).toBe('checked_in');
    expect(statusOf('b')).toBe('completed');

    // Another window's read: none of the earlier ones stay.
    const next = Array.from({ length: 12 }, (_, i) => appointment(`n${i}`, 9 + Math.floor(i / 2), (i % 2) * 30));
    await act(async () => view.rerender(calendar(next)));
    expect(drawn()).toEqual(ids(next));

    // Then a few, then none.
    await act(async () => view.rerender(calendar(next.slice(0, 2))));
    expect(drawn()).toEqual(ids(next.slice(0, 2)));
    await act(async () => view.rerender(calendar([])));
    expect(drawn()).toEqual([]);
  });
});
