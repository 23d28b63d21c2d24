/**
 * Live appointment reads of the pages: a window of appointments (with or without a doctor), one
 * patient's appointments, and the names of the patients and doctors they refer to, read with one
 * lookup by ids that is repeated only when the set of ids changes.
 */

import { useEffect, useRef, useState } from 'react';
import { useDatabase } from '../dbContext';
import { findFieldsByIds, findLive, type AppointmentDoc, type ClinicDatabase } from '../../db';
import { errorMessage } from '../log';
import type { Observable } from 'rxjs';
import { useLiveList } from './liveQuery';
import { appointmentsQuery } from './reads';

function appointmentsKey(clinicId: string | null, start?: number, end?: number, doctorId?: string | null): string {
  return `appointments:${clinicId ?? ''}:${start ?? ''}:${end ?? ''}:${doctorId ?? ''}`;
}

export interface NamedAppointments {
  appointments: AppointmentDoc[];
  patientNames: ReadonlyMap<string, string>;
  doctorNames: ReadonlyMap<string, string>;
  loading: boolean;
}

const NO_NAMES: ReadonlyMap<string, string> = new Map();

/**
 * A window of live appointments handed on together with their patients' and doctors' names: a
 * new read shows once its names are read too, so the calendar draws a week once rather than once
 * per arriving part (its appointments, then each set of names). Loading until the window's first
 * read is shown with its names.
 */
export function useNamedAppointments(clinicId: string | null, start?: number, end?: number, doctorId?: string | null): NamedAppointments {
  return useLiveNamedAppointments((db) => appointmentsQuery(db, { start, end, doctorId }), appointmentsKey(clinicId, start, end, doctorId));
}

interface KnownNames {
  patientIds: string;
  doctorIds: string;
  patients: ReadonlyMap<string, string>;
  doctors: ReadonlyMap<string, string>;
}

/**
 * Follows the appointment query `build(db)` (its inputs named by `key`) and hands each result on
 * once the names of the patients and doctors of its first `namedCount` appointments are read: one
 * drawing per change, the names read as soon as the appointments arrive, not after they are drawn.
 * The names are looked up again only when that set of ids changes; a change of status or time
 * reuses them. A failed lookup is logged and leaves the names empty; a failed query shows nothing.
 * A result whose names arrive after a newer result's is dropped. Loading until the key's first
 * result is shown with its names.
 */
export function useLiveNamedAppointments(build: (db: ClinicDatabase) => AppointmentQuery | null, key: string, namedCount = Infinity): NamedAppointments {
  const { db } = useDatabase();
  const [shown, setShown] = useState<NamedAppointments & { key: string }>({ appointments: [], patientNames: NO_NAMES, doctorNames: NO_NAMES, loading: true, key: '' });
  const names = useRef<KnownNames | null>(null);
  useEffect(() => {
    if (!db) return;
    const query = build(db);
    if (!query) {
      setShown({ appointments: [], patientNames: NO_NAMES, doctorNames: NO_NAMES, loading: false, key });
      return;
    }
    let current = true;
    let latest = 0;
    const lookup = (collection: NamedCollection, ids: string[]) =>
      namesByIds(db, collection, ids).catch((err: unknown) => {
        console.info('[Morvid]', { context: `${collection} names lookup failed`, err: errorMessage(err) });
        return NO_NAMES;
      });
    const show = (appointments: AppointmentDoc[]) => {
      const round = ++latest;
      const named = Number.isFinite(namedCount) ? appointments.slice(0, namedCount) : appointments;
      const patientIds = distinctIds(named.map((a) => a.patientId)).join(',');
      const doctorIds = distinctIds(named.map((a) => a.doctorId)).join(',');
      const known = names.current;
      if (known && known.patientIds === patientIds && known.doctorIds === doctorIds) {
        setShown({ appointments, patientNames: known.patients, doctorNames: known.doctors, loading: false, key });
        return;
      }
      const split = (ids: string) => (ids === '' ? [] : ids.split(','));
      void Promise.all([lookup('patients', split(patientIds)), lookup('doctors', split(doctorIds))]).then(([patients, doctors]) => {
        if (!current || round !== latest) return;
        names.current = { patientIds, doctorIds, patients, doctors };
        setShown({ appointments, patientNames: patients, doctorNames: doctors, loading: false, key });
      });
    };
    const sub = query.$.subscribe({
      next: (docs) => show(docs.map((d) => d.toJSON() as AppointmentDoc)),
      error: (err: unknown) => {
        console.info('[Morvid]', { context: 'Failed to load appointments', err: errorMessage(err) });
        latest++;
        setShown({ appointments: [], patientNames: NO_NAMES, doctorNames: NO_NAMES, loading: false, key });
      },
    });
    return () => {
      current = false;
      sub.unsubscribe();
    };
    // `build` is described by `key`.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [db, key, namedCount]);
  return shown.key === key ? shown : { ...shown, loading: true };
}

type AppointmentQuery = { $: Observable<readonly { toJSON(): unknown }[]> };

/** One patient's live appointments, latest start first. */
export function usePatientAppointments(patientId: string | undefined): { appointments: AppointmentDoc[]; loading: boolean } {
  const { docs, loading } = useLiveList<AppointmentDoc>(
    (db) => (patientId ? findLive(db.appointments, { selector: { patientId }, sort: [{ startTime: 'desc' }] }) : null),
    `patient-appointments:${patientId ?? ''}`,
    'Failed to load appointments',
  );
  return { appointments: docs, loading };
}

export type NamedCollection = 'patients' | 'doctors';

/** The full names of the live records with these ids: only the name of each is read and decrypted. */
export async function namesByIds(db: ClinicDatabase, collection: NamedCollection, ids: readonly string[]): Promise<Map<string, string>> {
  const names = new Map<string, string>();
  if (ids.length === 0) return names;
  const found = await findFieldsByIds(db[collection] as ClinicDatabase['patients'], ids, ['fullName']);
  for (const [id, doc] of found) if (typeof doc.fullName === 'string') names.set(id, doc.fullName);
  return names;
}

/** The distinct non-empty values, sorted: the set whose change repeats a lookup. */
export function distinctIds(values: readonly (string | null | undefined)[]): string[] {
  return [...new Set(values.filter((v): v is string => typeof v === 'string' && v !== ''))].sort();
}

/**
 * The full names of the live records with these ids (patients or doctors); one lookup per distinct
 * set of ids. A failed lookup is logged with `failureContext` and leaves the names empty.
 */
export function useNamesByIds(collection: NamedCollection, ids: readonly string[], failureContext: string): ReadonlyMap<string, string> {
  const { db } = useDatabase();
  const key = ids.join(',');
  const [names, setNames] = useState<{ key: string; map: ReadonlyMap<string, string> }>({ key: '', map: new Map() });
  useEffect(() => {
    if (!db) return;
    let live = true;
    namesByIds(db, collection, key === '' ? [] : key.split(',')).then(
      (map) => live && setNames({ key, map }),
      (err: unknown) => {
        console.info('[Morvid]', { context: failureContext, err: errorMessage(err) });
        if (live) setNames({ key, map: new Map() });
      },
    );
    return () => {
      live = false;
    };
  }, [db, collection, key, failureContext]);
  return names.map;
}
