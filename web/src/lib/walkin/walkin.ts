/**
 * The walk-in queue: patients who come without an appointment are appointments with isWalkIn,
 * a number for their day and a walk-in status of their own. The state machine below is the only
 * way between statuses; every transition also sets the appointment status, so the day list, the
 * calendar and the dashboard count walk-ins like other appointments.
 */

import type { AppointmentDoc, AppointmentStatus, ClinicDatabase, WalkinStatus } from '../../db';
import { walkInsOfDay } from '../appointments/reads';

/** Final states have no way out. */
export const WALKIN_TRANSITIONS: Readonly<Record<WalkinStatus, readonly WalkinStatus[]>> = {
  waiting: ['called', 'left'],
  called: ['being_seen', 'left'],
  being_seen: ['completed', 'called'],
  completed: [],
  left: [],
};

export const WALKIN_STATUS_LABEL_KEYS: Record<WalkinStatus, string> = {
  waiting: 'walkin.status.waiting',
  called: 'walkin.status.called',
  being_seen: 'walkin.status.beingSeen',
  completed: 'walkin.status.completed',
  left: 'walkin.status.left',
};

/** Minutes of estimated wait per walk-in ahead. */
export const WAIT_MINUTES_PER_ENTRY = 15;

export function getAllowedWalkinTransitions(status: string): readonly WalkinStatus[] {
  return Object.prototype.hasOwnProperty.call(WALKIN_TRANSITIONS, status) ? WALKIN_TRANSITIONS[status as WalkinStatus] : [];
}

export function isWalkinTransitionAllowed(from: string, to: string): boolean {
  return getAllowedWalkinTransitions(from).includes(to as WalkinStatus);
}

/** The appointment status a walk-in status writes. */
export function walkinToAppointmentStatus(next: WalkinStatus, current: AppointmentStatus): AppointmentStatus {
  if (next === 'completed') return 'completed';
  if (next === 'left') return 'cancelled';
  return current === 'checked_in' ? current : 'checked_in';
}

/** A walk-in whose walkinStatus is null counts as waiting. */
export function effectiveWalkinStatus(a: Pick<AppointmentDoc, 'walkinStatus'>): WalkinStatus {
  return a.walkinStatus ?? 'waiting';
}

export interface WalkinStatusChange {
  doc: AppointmentDoc;
  oldStatus: WalkinStatus;
  newStatus: WalkinStatus;
}

/**
 * What became of a move: done; refused by the state machine; refused because the stored walk-in
 * is no longer in the status the screen showed (moved on another computer before the screen
 * heard of it); or the walk-in no longer exists.
 */
export type WalkinMoveOutcome = 'moved' | 'refused' | 'stale' | 'gone';

class StaleWalkin extends Error {}

/**
 * Moves a walk-in through the state machine. The move is checked against the screen's status and
 * then, inside the write, against the stored record as it is at that moment: a walk-in that left
 * on another computer is never called back into the queue by a screen that had not yet heard.
 */
export async function moveWalkin(db: ClinicDatabase, { doc, oldStatus, newStatus }: WalkinStatusChange): Promise<WalkinMoveOutcome> {
  if (!doc.isWalkIn) {
    console.info('[Morvid] updateWalkinStatus rejected: not a walk-in', { appointmentId: doc.id });
    return 'refused';
  }
  if (!isWalkinTransitionAllowed(oldStatus, newStatus)) {
    console.info('[Morvid] Invalid walk-in status transition', { appointmentId: doc.id, from: oldStatus, to: newStatus });
    return 'refused';
  }
  const stored = await db.appointments.findOne(doc.id).exec();
  if (!stored) return 'gone';
  try {
    await stored.incrementalModify((data) => {
      const current = effectiveWalkinStatus(data);
      if (!data.isWalkIn || current !== oldStatus) throw new StaleWalkin();
      const status = walkinToAppointmentStatus(newStatus, data.status);
      return { ...data, walkinStatus: newStatus, updatedAt: Date.now(), ...(status !== data.status ? { status } : {}) };
    });
  } catch (err) {
    if (!(err instanceof StaleWalkin)) throw err;
    console.info('[Morvid] Walk-in status changed elsewhere; move refused', { appointmentId: doc.id, from: oldStatus, to: newStatus });
    return 'stale';
  }
  return 'moved';
}

/** Moves a walk-in through the state machine; false (with a log line) when refused. */
export async function updateWalkinStatus(db: ClinicDatabase, change: WalkinStatusChange): Promise<boolean> {
  return (await moveWalkin(db, change)) === 'moved';
}

/** Local midnight of the day holding `ms`. */
export function localDayStart(ms: number): number {
  const d = new Date(ms);
  return new Date(d.getFullYear(), d.getMonth(), d.getDate()).getTime();
}

/** One more than the highest number (a missing one counting 0) among these walk-ins; 1 for none. */
export function nextPositionAmong(walkIns: readonly Pick<AppointmentDoc, 'queuePosition'>[]): number {
  let highest = 0;
  for (const w of walkIns) highest = Math.max(highest, w.queuePosition ?? 0);
  return highest + 1;
}

/**
 * The number of a new walk-in starting at `startTime`: counted over the walk-ins of its own day
 * (every status, cancelled ones too), so numbers restart each day and are never reused in a day.
 */
export async function nextQueuePosition(db: ClinicDatabase, startTime: number): Promise<number> {
  return nextPositionAmong(await walkInsOfDay(db, localDayStart(startTime)));
}

export interface QueueEntry {
  id: string;
  doc: AppointmentDoc;
  patientName: string | null;
  queueNumber: number;
  checkInTime: number;
  walkinStatus: WalkinStatus;
}

/** The day's queue: walk-ins of [dayStart, dayStart + 24 h) that are not cancelled, by number. */
export function buildQueue(appointments: readonly AppointmentDoc[], dayStart: number, names: ReadonlyMap<string, string>): QueueEntry[] {
  const end = dayStart + 86_400_000;
  return appointments
    .filter((a) => a.isWalkIn && a.startTime >= dayStart && a.startTime < end && a.status !== 'cancelled')
    .sort((a, b) => (a.queuePosition ?? 0) - (b.queuePosition ?? 0))
    .map((a) => ({
      id: a.id,
      doc: a,
      patientName: a.patientId ? (names.get(a.patientId) ?? null) : null,
      queueNumber: a.queuePosition ?? 0,
      checkInTime: a.createdAt,
      walkinStatus: effectiveWalkinStatus(a),
    }));
}

export function isActiveEntry(entry: Pick<QueueEntry, 'walkinStatus'>): boolean {
  return entry.walkinStatus !== 'completed' && entry.walkinStatus !== 'left';
}

/**
 * Estimated wait of a waiting entry in minutes: with W the entries waiting or called, the lesser of
 * (number - 1) and W, times 15; 0 shows nothing.
 */
export function estimatedWaitMinutes(queueNumber: number, entries: readonly Pick<QueueEntry, 'walkinStatus'>[]): number {
  const ahead = entries.filter((e) => e.walkinStatus === 'waiting' || e.walkinStatus === 'called').length;
  return Math.min(Math.max(0, queueNumber - 1), ahead) * WAIT_MINUTES_PER_ENTRY;
}

/** The buttons of an active entry, by its status, each with the status it leads to. */
export const WALKIN_BUTTONS: Readonly<Record<WalkinStatus, readonly { labelKey: string; target: WalkinStatus }[]>> = {
  waiting: [
    { labelKey: 'walkin.call', target: 'called' },
    { labelKey: 'walkin.left', target: 'left' },
  ],
  called: [
    { labelKey: 'walkin.see', target: 'being_seen' },
    { labelKey: 'walkin.left', target: 'left' },
  ],
  being_seen: [
    { labelKey: 'walkin.complete', target: 'completed' },
    { labelKey: 'walkin.callBack', target: 'called' },
    { labelKey: 'walkin.left', target: 'left' },
  ],
  completed: [],
  left: [],
};
