/**
 * The live reads of the patient screens: the newest patients page by page with the live count,
 * the recently deleted patients, one patient, a patient's visits and appointments, and the chain
 * that opens the visit dialog for a patient just created.
 */

import { useCallback, useEffect, useRef, useState } from 'react';
import { useDatabase } from '../dbContext';
import {
  countLive,
  findLive,
  queryIncludingDeleted,
  type PatientDoc,
  type VisitDoc,
} from '../../db';
import { errorMessage, logWarn } from '../log';

export const PATIENT_PAGE_SIZE = 50;
export const RECENTLY_DELETED_HOURS = 720;

export interface PatientsList {
  patients: PatientDoc[];
  loading: boolean;
  hasMore: boolean;
  loadingMore: boolean;
  loadMore: () => void;
  totalCount: number;
}

const NEWEST_FIRST = [{ createdAt: 'desc' as const }];

export function usePatients(clinicId: string | null): PatientsList {
  const { db } = useDatabase();
  const [patients, setPatients] = useState<PatientDoc[]>([]);
  const [loading, setLoading] = useState(true);
  const [hasMore, setHasMore] = useState(false);
  const [loadingMore, setLoadingMore] = useState(false);
  const [totalCount, setTotalCount] = useState(0);
  const page = useRef(0);
  const busy = useRef(false);

  useEffect(() => {
    if (!db) return;
    const first = findLive(db.patients, { sort: NEWEST_FIRST, limit: PATIENT_PAGE_SIZE }).$.subscribe((docs) => {
      setPatients(docs.map((d) => d.toJSON() as PatientDoc));
      setHasMore(docs.length === PATIENT_PAGE_SIZE);
      setLoading(false);
      page.current = 0;
    });
    const count = countLive(db.patients).$.subscribe((n: number) => setTotalCount(n));
    return () => {
      first.unsubscribe();
      count.unsubscribe();
    };
  }, [db, clinicId]);

  const loadMore = useCallback(() => {
    if (!db || !hasMore || busy.current) return;
    busy.current = true;
    setLoadingMore(true);
    page.current += 1;
    const skip = page.current * PATIENT_PAGE_SIZE;
    findLive(db.patients, { sort: NEWEST_FIRST, skip, limit: PATIENT_PAGE_SIZE })
      .exec()
      .then(
        (docs) => {
          setPatients((listed) => {
            const seen = new Set(listed.map((p) => p.id));
            return [...listed, ...docs.map((d) => d.toJSON() as PatientDoc).filter((p) => !seen.has(p.id))];
          });
          setHasMore(docs.length === PATIENT_PAGE_SIZE);
        },
        (err: unknown) => logWarn({ context: 'loadMore patients failed', err: errorMessage(err) }),
      )
      .finally(() => {
        busy.current = false;
        setLoadingMore(false);
      });
  }, [db, hasMore]);

  return { patients, loading, hasMore, loadingMore, loadMore, totalCount };
}

export interface DeletedPatientRow {
  id: string;
  fullName: string;
  deletedAt: number;
}

export interface DeletedPatients {
  rows: DeletedPatientRow[];
  loading: boolean;
  hasMore: boolean;
  loadingMore: boolean;
  loadMore: () => void;
}

async function readDeletedPage(db: NonNullable<ReturnType<typeof useDatabase>['db']>, cutoff: number, pageIndex: number) {
  const docs = await queryIncludingDeleted(db.patients, {
    selector: { _deleted: true, updatedAt: { $gte: cutoff } },
    sort: [{ updatedAt: 'desc' }, { id: 'asc' }],
    skip: pageIndex * PATIENT_PAGE_SIZE,
    limit: PATIENT_PAGE_SIZE,
  });
  const rows = docs
    .filter((d) => typeof d.deletedAt === 'number' && d.deletedAt >= cutoff)
    .map((d) => ({ id: d.id, fullName: typeof d.fullName === 'string' ? d.fullName : '', deletedAt: d.deletedAt as number }));
  return { rows, full: docs.length === PATIENT_PAGE_SIZE };
}

/** The patients deleted in the last 30 days, from when the view mounted; newest deletions first. */
export function useDeletedPatients(clinicId: string | null): DeletedPatients {
  const { db } = useDatabase();
  const [rows, setRows] = useState<DeletedPatientRow[]>([]);
  const [loading, setLoading] = useState(true);
  const [hasMore, setHasMore] = useState(false);
  const [loadingMore, setLoadingMore] = useState(false);
  const cutoff = useRef(Date.now() - RECENTLY_DELETED_HOURS * 3_600_000);
  const page = useRef(0);
  const busy = useRef(false);

  useEffect(() => {
    if (!db) return;
    let live = true;
    page.current = 0;
    readDeletedPage(db, cutoff.current, 0).then(
      ({ rows: first, full }) => {
        if (!live) return;
        setRows(first);
        setHasMore(full);
        setLoading(false);
      },
      (err: unknown) => {
        if (!live) return;
        logWarn({ context: 'useDeletedPatients', error: errorMessage(err) });
        setLoading(false);
      },
    );
    return () => {
      live = false;
    };
  }, [db, clinicId]);

  const loadMore = useCallback(() => {
    if (!db || !hasMore || busy.current) return;
    busy.current = true;
    setLoadingMore(true);
    page.current += 1;
    readDeletedPage(db, cutoff.current, page.current)
      .then(
        ({ rows: more, full }) => {
          setRows((listed) => {
            const seen = new Set(listed.map((r) => r.id));
            return [...listed, ...more.filter((r) => !seen.has(r.id))];
          });
          setHasMore(full);
        },
        (err: unknown) => logWarn({ context: 'loadMore deleted patients failed', error: errorMessage(err) }),
      )
      .finally(() => {
        busy.current = false;
        setLoadingMore(false);
      });
  }, [db, hasMore]);

  return { rows, loading, hasMore, loadingMore, loadMore };
}

export function usePatient(patientId: string | undefined): { patient: PatientDoc | null; loading: boolean } {
  const { db } = useDatabase();
  const [state, setState] = useState<{ patient: PatientDoc | null; loading: boolean }>({ patient: null, loading: true });
  useEffect(() => {
    if (!db || !patientId) return;
    setState((s) => ({ ...s, loading: true }));
    const sub = db.patients.findOne(patientId).$.subscribe((doc) => {
      const data = doc ? (doc.toJSON() as PatientDoc) : null;
      setState({ patient: data && !data._deleted ? data : null, loading: false });
    });
    return () => sub.unsubscribe();
  }, [db, patientId]);
  return state;
}

export function useVisits(patientId: string | undefined): { visits: VisitDoc[]; loading: boolean } {
  const { db } = useDatabase();
  const [state, setState] = useState<{ visits: VisitDoc[]; loading: boolean }>({ visits: [], loading: true });
  useEffect(() => {
    if (!db || !patientId) return;
    const sub = findLive(db.visits, { selector: { patientId }, sort: [{ visitDate: 'desc' }] }).$.subscribe((docs) =>
      setState({ visits: docs.map((d) => d.toJSON() as VisitDoc), loading: false }),
    );
    return () => sub.unsubscribe();
  }, [db, patientId]);
  return state;
}

export interface VisitAfterCreate {
  visitModalOpen: boolean;
  createdPatient: PatientDoc | null;
  onPatientCreated: (patient: PatientDoc) => void;
  closeVisitModal: () => void;
}

/** A patient just created gets the visit dialog at once; closing it records nothing. */
export function useVisitAfterCreate(): VisitAfterCreate {
  const [createdPatient, setCreatedPatient] = useState<PatientDoc | null>(null);
  const onPatientCreated = useCallback((patient: PatientDoc) => setCreatedPatient(patient), []);
  const closeVisitModal = useCallback(() => setCreatedPatient(null), []);
  return { visitModalOpen: createdPatient !== null, createdPatient, onPatientCreated, closeVisitModal };
}
