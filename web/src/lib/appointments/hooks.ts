/**
 * Live appointment reads of the pages: a window of appointments (with or without a doctor), one
 * patient's appointments, and the names of the patients and doctors they refer to, read with one
 * lookup by ids that is repeated only when the set of ids changes.
 */

import { useEffect, useMemo, useState } from 'react';
import { useDatabase } from '../../components/boot/databaseContext';
import { findLive, type AppointmentDoc, type ClinicDatabase } from '../../db';
import { errorMessage } from '../log';
import { useLiveList } from './liveQuery';
import { appointmentsQuery } from './reads';

export function useAppointments(
  clinicId: string | null,
  start?: number,
  end?: number,
  doctorId?: string | null,
): { appointments: AppointmentDoc[]; loading: boolean; error: string | null } {
  const { docs, loading, error } = useLiveList<AppointmentDoc>(
    (db) => appointmentsQuery(db, { start, end, doctorId }),
    `appointments:${clinicId ?? ''}:${start ?? ''}:${end ?? ''}:${doctorId ?? ''}`,
    'Failed to load appointments',
  );
  return { appointments: docs, loading, error };
}

/** One patient's live appointments, latest start first. */
export function usePatientAppointments(patientId: string | undefined): { appointments: AppointmentDoc[]; loading: boolean } {
  const { docs, loading } = useLiveList<AppointmentDoc>(
    (db) => (patientId ? findLive(db.appointments, { selector: { patientId }, sort: [{ startTime: 'desc' }] }) : null),
    `patient-appointments:${patientId ?? ''}`,
    'Failed to load appointments',
  );
  return { appointments: docs, loading };
}

type NamedCollection = 'patients' | 'doctors';

async function namesByIds(db: ClinicDatabase, collection: NamedCollection, ids: readonly string[]): Promise<Map<string, string>> {
  const names = new Map<string, string>();
  if (ids.length === 0) return names;
  const found = await db[collection].findByIds([...ids]).exec();
  for (const [id, doc] of found) {
    const name = (doc as unknown as { fullName?: unknown }).fullName;
    if (typeof name === 'string') names.set(id, name);
  }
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

/** The patient names of a list of appointments. */
export function usePatientNames(appointments: readonly AppointmentDoc[]): ReadonlyMap<string, string> {
  const ids = useMemo(() => distinctIds(appointments.map((a) => a.patientId)), [appointments]);
  return useNamesByIds('patients', ids, 'patientMap findByIds failed');
}
