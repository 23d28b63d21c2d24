/**
 * The global search: patients through the search index, and the 100 newest visits and 100 latest
 * appointments matched by patient name (and a visit's diagnosis) after Arabic folding; ten results
 * of each kind.
 */

import { useEffect, useMemo, useState } from 'react';
import { useDatabase } from '../dbContext';
import { findLive, type AppointmentDoc, type VisitDoc } from '../../db';
import { i18n } from '../../i18n';
import { formatDateForLocale } from '../locale/date';
import { normalizeArabic } from '../normalize';
import { livePatientsByIds } from '../patients/reads';
import { parseSearchQuery } from './parseSearchQuery';
import { usePatientSearch } from './usePatientSearch';

export const RECENT_READ = 100;
export const RESULTS_PER_GROUP = 10;

export interface GlobalSearchResult {
  id: string;
  type: 'patient' | 'visit' | 'appointment';
  title: string;
  subtitle: string;
  href: string;
  fatherName?: string;
  motherName?: string;
  phone?: string;
  lastVisitDate?: number | null;
}

async function namesOf(db: NonNullable<ReturnType<typeof useDatabase>['db']>, ids: string[]): Promise<Map<string, string>> {
  const patients = await livePatientsByIds(db, [...new Set(ids)]);
  return new Map(patients.map((p) => [p.id, p.fullName]));
}

export function useGlobalSearch() {
  const { db, clinicId } = useDatabase();
  const [query, setQuery] = useState('');
  const patientSearch = usePatientSearch(query, clinicId);
  const [visits, setVisits] = useState<{ visit: VisitDoc; name: string }[]>([]);
  const [lastVisit, setLastVisit] = useState<Map<string, number>>(new Map());
  const [appointments, setAppointments] = useState<{ appointment: AppointmentDoc; name: string }[]>([]);
  const [loading, setLoading] = useState(true);

  useEffect(() => {
    if (!db) return;
    let current = true;
    const sub = findLive(db.visits, { sort: [{ createdAt: 'desc' }], limit: RECENT_READ }).$.subscribe((docs) => {
      const rows = docs.map((d) => d.toJSON() as VisitDoc);
      const last = new Map<string, number>();
      for (const v of rows) if ((last.get(v.patientId) ?? -Infinity) < v.createdAt) last.set(v.patientId, v.createdAt);
      namesOf(db, rows.map((v) => v.patientId)).then((names) => {
        if (!current) return;
        setLastVisit(last);
        setVisits(rows.map((visit) => ({ visit, name: names.get(visit.patientId) ?? '' })));
      }, () => undefined);
    });
    return () => {
      current = false;
      sub.unsubscribe();
    };
  }, [db]);

  useEffect(() => {
    if (!db) return;
    let current = true;
    const sub = findLive(db.appointments, { sort: [{ startTime: 'desc' }], limit: RECENT_READ }).$.subscribe((docs) => {
      const rows = docs.map((d) => d.toJSON() as AppointmentDoc);
      namesOf(db, rows.map((a) => a.patientId).filter((id): id is string => typeof id === 'string')).then(
        (names) => {
          if (!current) return;
          setAppointments(rows.map((appointment) => ({ appointment, name: appointment.patientId ? (names.get(appointment.patientId) ?? '') : '' })));
          setLoading(false);
        },
        () => current && setLoading(false),
      );
    });
    return () => {
      current = false;
      sub.unsubscribe();
    };
  }, [db]);

  const results = useMemo<GlobalSearchResult[]>(() => {
    const parsed = parseSearchQuery(query);
    if (parsed.trimmed === '') return [];
    const n = parsed.normalized;
    const patients: GlobalSearchResult[] = patientSearch.results.slice(0, RESULTS_PER_GROUP).map((p) => ({
      id: p.id,
      type: 'patient',
      title: p.fullName,
      subtitle: p.phone || p.fatherName || '',
      href: `/patients/${p.id}`,
      fatherName: p.fatherName,
      motherName: p.motherName,
      phone: p.phone,
      lastVisitDate: lastVisit.get(p.id) ?? null,
    }));
    if (n === '') return patients;
    const visitHits: GlobalSearchResult[] = visits
      .filter(({ visit, name }) => normalizeArabic(`${name} ${visit.diagnosis ?? ''}`).includes(n))
      .slice(0, RESULTS_PER_GROUP)
      .map(({ visit, name }) => ({ id: visit.id, type: 'visit', title: name, subtitle: visit.diagnosis ?? '', href: `/patients/${visit.patientId}` }));
    const appointmentHits: GlobalSearchResult[] = appointments
      .filter(({ name }) => name !== '' && normalizeArabic(name).includes(n))
      .slice(0, RESULTS_PER_GROUP)
      .map(({ appointment, name }) => ({
        id: appointment.id,
        type: 'appointment',
        title: name,
        subtitle: formatDateForLocale(appointment.startTime, i18n.language === 'ar' ? 'ar-SY' : 'en', 'short'),
        href: `/patients/${appointment.patientId}`,
      }));
    return [...patients, ...visitHits, ...appointmentHits];
  }, [query, patientSearch.results, visits, appointments, lastVisit]);

  return { results, loading, patientLoading: patientSearch.loading, search: setQuery, query };
}
