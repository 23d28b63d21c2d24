/**
 * Desktop notifications for booked appointments that start within the next 15 minutes. The poll
 * runs at once and every minute while a database is open and notifications are granted; each
 * appointment is notified once while the layout stays mounted (a reload forgets). Under the lock
 * screen the text is the generic one, without the patient's name.
 */

import { useCallback, useEffect, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import type { TFunction } from 'i18next';
import { cachedDateFormat } from '../locale/date';
import { logWarn, errorMessage } from '../log';
import type { ReminderSource } from './reminderSource';

export const REMINDER_WINDOW_MS = 900_000;
export const REMINDER_POLL_MS = 60_000;

export type ReminderPermission = NotificationPermission | 'unsupported';

function notificationApi(): typeof Notification | undefined {
  return typeof Notification === 'undefined' ? undefined : Notification;
}

export function readNotificationPermission(): ReminderPermission {
  const api = notificationApi();
  return api ? api.permission : 'unsupported';
}

/** The reminder's time: "ar-SA", two-digit hour and minute, 24-hour clock, whatever the UI language. */
export function reminderTimeText(startTime: number): string {
  return cachedDateFormat('ar-SA', { hour: '2-digit', minute: '2-digit', hour12: false }).format(new Date(startTime));
}

export interface ReminderPollDeps {
  source: ReminderSource;
  notified: Set<string>;
  t: TFunction;
  isLocked: () => boolean;
  show: (title: string, options: { body: string; tag: string }) => void;
  now?: number;
}

/** One poll: notifies every booked appointment in the window not notified yet; returns how many. */
export async function runReminderPoll(deps: ReminderPollDeps): Promise<number> {
  const { source, notified, t, isLocked, show } = deps;
  const now = deps.now ?? Date.now();
  const due = (await source.findBookedAppointments(now, now + REMINDER_WINDOW_MS)).filter((a) => !notified.has(a.id));
  if (due.length === 0) return 0;
  const patientIds = [...new Set(due.map((a) => a.patientId).filter((id): id is string => !!id))];
  const patients = patientIds.length > 0 ? await source.findPatientsByIds(patientIds) : [];
  const names = new Map(patients.map((p) => [p.id, p.fullName]));
  let shown = 0;
  for (const appointment of due) {
    // A run that overlapped this one may have shown it meanwhile.
    if (notified.has(appointment.id)) continue;
    const time = reminderTimeText(appointment.startTime);
    const name = appointment.patientId ? names.get(appointment.patientId) : undefined;
    const body = name && !isLocked() ? `${name} - ${time}` : t('notifications.appointmentAt', { time });
    show(t('notifications.upcomingAppointment'), { body, tag: `appt-${appointment.id}` });
    notified.add(appointment.id);
    shown += 1;
  }
  return shown;
}

export interface AppointmentRemindersOptions {
  source: ReminderSource | null;
  clinicId: string | null;
  isLocked?: () => boolean;
}

export interface AppointmentReminders {
  permission: ReminderPermission;
  requestPermission: () => Promise<ReminderPermission>;
  shownCount: number;
}

export function useAppointmentReminders({ source, clinicId, isLocked }: AppointmentRemindersOptions): AppointmentReminders {
  const { t, i18n } = useTranslation();
  const [permission, setPermission] = useState<ReminderPermission>(readNotificationPermission);
  const [shownCount, setShownCount] = useState(0);
  const notified = useRef(new Set<string>());
  const lockedRef = useRef(isLocked);
  lockedRef.current = isLocked;

  useEffect(() => {
    if (!source || permission !== 'granted') return;
    let active = true;
    const poll = async () => {
      if (!active) return;
      try {
        const shown = await runReminderPoll({
          source,
          notified: notified.current,
          t,
          isLocked: () => lockedRef.current?.() ?? false,
          show: (title, options) => {
            const api = notificationApi();
            if (api && active) new api(title, options);
          },
        });
        if (shown > 0 && active) setShownCount((n) => n + shown);
      } catch (err) {
        logWarn({ context: 'notifications-poll', action: 'check-failed', error: errorMessage(err) });
      }
    };
    void poll();
    const timer = setInterval(() => void poll(), REMINDER_POLL_MS);
    return () => {
      active = false;
      clearInterval(timer);
    };
  }, [source, clinicId, permission, i18n.language, t]);

  const requestPermission = useCallback(async (): Promise<ReminderPermission> => {
    const api = notificationApi();
    if (!api) return 'unsupported';
    const answer = await api.requestPermission();
    setPermission(answer);
    return answer;
  }, []);

  return { permission, requestPermission, shownCount };
}
