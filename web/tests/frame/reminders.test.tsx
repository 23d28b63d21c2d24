// @vitest-environment jsdom
import { act, renderHook } from '@testing-library/react';
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { i18n, initI18n } from '../../src/i18n';
import type { ReminderAppointment, ReminderSource } from '../../src/lib/reminders/reminderSource';
import { reminderTimeText, useAppointmentReminders } from '../../src/lib/reminders/useAppointmentReminders';

interface Shown {
  title: string;
  body: string;
  tag: string;
}

const shown: Shown[] = [];

class FakeNotification {
  static permission: NotificationPermission = 'granted';
  static requestPermission = vi.fn(async () => 'granted' as NotificationPermission);
  constructor(title: string, options: { body: string; tag: string }) {
    shown.push({ title, body: options.body, tag: options.tag });
  }
}

const NOW = new Date(2024, 3, 20, 9, 0).getTime();

/** Appointments as the database holds them; the source filters like the real query. */
function sourceOf(rows: (ReminderAppointment & { status: string })[], patients = [{ id: 'p1', fullName: 'سارة خليل' }]) {
  const source: ReminderSource = {
    findBookedAppointments: vi.fn(async (from: number, to: number) =>
      rows.filter((r) => r.status === 'booked' && r.startTime >= from && r.startTime <= to).sort((a, b) => a.startTime - b.startTime),
    ),
    findPatientsByIds: vi.fn(async (ids: readonly string[]) => patients.filter((p) => ids.includes(p.id))),
  };
  return source;
}

async function flush() {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(0);
  });
}

beforeAll(() => {
  initI18n();
});

beforeEach(() => {
  shown.length = 0;
  vi.useFakeTimers({ now: NOW });
  vi.stubGlobal('Notification', FakeNotification);
  FakeNotification.permission = 'granted';
  void i18n.changeLanguage('en');
});

afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

describe('useAppointmentReminders', () => {
  it('notifies each booked appointment within the next 15 minutes once', async () => {
    const rows = [
      { id: 'a1', patientId: 'p1', startTime: NOW + 14 * 60_000, status: 'booked' },
      { id: 'a2', patientId: null, startTime: NOW + 15 * 60_000, status: 'booked' },
      { id: 'a3', patientId: 'p1', startTime: NOW + 16 * 60_000, status: 'booked' },
      { id: 'a4', patientId: 'p1', startTime: NOW + 5 * 60_000, status: 'checked_in' },
    ];
    const source = sourceOf(rows);
    const { result, unmount } = renderHook(() => useAppointmentReminders({ source, clinicId: 'mv-1' }));
    await flush();
    expect(shown).toEqual([
      { title: 'Upcoming Appointment', body: `سارة خليل - ${reminderTimeText(NOW + 14 * 60_000)}`, tag: 'appt-a1' },
      { title: 'Upcoming Appointment', body: `Appointment at ${reminderTimeText(NOW + 15 * 60_000)}`, tag: 'appt-a2' },
    ]);
    expect(result.current.shownCount).toBe(2);

    // The next polls: a3 enters the window after a minute; a1 and a2 are not repeated.
    await act(async () => {
      await vi.advanceTimersByTimeAsync(60_000);
    });
    expect(shown.map((s) => s.tag)).toEqual(['appt-a1', 'appt-a2', 'appt-a3']);
    await act(async () => {
      await vi.advanceTimersByTimeAsync(5 * 60_000);
    });
    expect(shown).toHaveLength(3);
    expect(source.findBookedAppointments).toHaveBeenLastCalledWith(NOW + 6 * 60_000, NOW + 6 * 60_000 + 900_000);
    unmount();

    // A remount (a reload) notifies again what is still in the window.
    renderHook(() => useAppointmentReminders({ source, clinicId: 'mv-1' }));
    await flush();
    expect(shown.map((s) => s.tag)).toEqual(['appt-a1', 'appt-a2', 'appt-a3', 'appt-a1', 'appt-a2', 'appt-a3']);
  });

  it('writes the time with ar-SA on the 24-hour clock whatever the UI language', () => {
    const text = reminderTimeText(new Date(2024, 3, 20, 14, 5).getTime());
    expect(text).toBe(new Intl.DateTimeFormat('ar-SA', { hour: '2-digit', minute: '2-digit', hour12: false }).format(new Date(2024, 3, 20, 14, 5)));
    expect(text).toMatch(/١٤.*٠٥/);
  });

  it('uses the generic text under the lock screen', async () => {
    const source = sourceOf([{ id: 'a1', patientId: 'p1', startTime: NOW + 60_000, status: 'booked' }]);
    renderHook(() => useAppointmentReminders({ source, clinicId: 'mv-1', isLocked: () => true }));
    await flush();
    expect(shown).toEqual([{ title: 'Upcoming Appointment', body: `Appointment at ${reminderTimeText(NOW + 60_000)}`, tag: 'appt-a1' }]);
  });

  it('keeps the memory when the language changes and the timer restarts', async () => {
    const source = sourceOf([{ id: 'a1', patientId: 'p9', startTime: NOW + 60_000, status: 'booked' }]);
    renderHook(() => useAppointmentReminders({ source, clinicId: 'mv-1' }));
    await flush();
    await act(async () => {
      await i18n.changeLanguage('ar');
    });
    await flush();
    expect(shown).toHaveLength(1);
    expect(shown[0].body).toBe(`Appointment at ${reminderTimeText(NOW + 60_000)}`);
  });

  it('does not poll without a database or without permission', async () => {
    const source = sourceOf([{ id: 'a1', patientId: 'p1', startTime: NOW + 60_000, status: 'booked' }]);
    renderHook(() => useAppointmentReminders({ source: null, clinicId: null }));
    FakeNotification.permission = 'default';
    const { result } = renderHook(() => useAppointmentReminders({ source, clinicId: 'mv-1' }));
    await flush();
    expect(result.current.permission).toBe('default');
    expect(source.findBookedAppointments).not.toHaveBeenCalled();
    await act(async () => {
      await result.current.requestPermission();
    });
    await flush();
    expect(shown).toHaveLength(1);
  });

  it('reports "unsupported" without notifications', () => {
    vi.stubGlobal('Notification', undefined);
    const { result } = renderHook(() => useAppointmentReminders({ source: null, clinicId: null }));
    expect(result.current.permission).toBe('unsupported');
  });

  it('logs a failed query and tries again at the next poll', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    const source = sourceOf([{ id: 'a1', patientId: 'p1', startTime: NOW + 120_000, status: 'booked' }]);
    vi.mocked(source.findBookedAppointments).mockRejectedValueOnce(new Error('storage closed'));
    renderHook(() => useAppointmentReminders({ source, clinicId: 'mv-1' }));
    await flush();
    expect(warn).toHaveBeenCalledWith('[Morvid]', { context: 'notifications-poll', action: 'check-failed', error: 'storage closed' });
    expect(shown).toHaveLength(0);
    await act(async () => {
      await vi.advanceTimersByTimeAsync(60_000);
    });
    expect(shown.map((s) => s.tag)).toEqual(['appt-a1']);
  });
});
