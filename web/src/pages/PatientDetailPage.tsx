/**
 * One patient's file (route "patients/:id"): the cover or its correction panel beside the visit
 * timeline, printing, and deletion with a 10-second undo. A patient this device does not hold yet
 * is asked of the clinic's hub.
 */

import { useCallback, useEffect, useRef, useState, type ReactNode } from 'react';
import { useTranslation } from 'react-i18next';
import { useNavigate, useParams } from 'react-router';
import { toast } from 'sonner';
import type { RxDocument } from 'rxdb';
import { softDeleteDocument, writeErrorToastKey, type VisitDoc } from '../db';
import { useDatabase } from '../lib/dbContext';
import { Button } from '../components/common/Button';
import { Confirm } from '../components/patients/Modal';
import { PatientCover } from '../components/patients/PatientCover';
import { PatientForm, type SectionModes } from '../components/patients/PatientForm';
import { PatientSummaryPrint } from '../components/patients/PatientSummaryPrint';
import { PermissionGate } from '../components/staff/PermissionGate';
import { PrescriptionPrint } from '../components/visits/PrescriptionPrint';
import { VisitDialog } from '../components/visits/VisitDialog';
import { VisitTimeline } from '../components/visits/VisitTimeline';
import { errorMessage, logWarn } from '../lib/log';
import { usePatientAppointments } from '../lib/appointments/hooks';
import { usePatient, useVisits } from '../lib/patients/hooks';
import { saveEditedPatient, undeletePatient } from '../lib/patients/patientOps';
import { saveFailureKey } from '../lib/forms/saveFailure';
import type { PatientField, PatientFormValues } from '../lib/patients/validation';
import { undoVisitDelete } from '../lib/patients/visitOps';
import { usePrintView } from '../lib/print/usePrintView';
import { hydratePatient, type HydrationStatus } from '../lib/sync/hydration';

export const UNDO_WINDOW_MS = 10_000;

function Placeholder() {
  return (
    <div className="flex flex-col gap-3" data-testid="patient-loading" aria-busy="true">
      {[0, 1, 2].map((i) => (
        <div key={i} className="h-6 w-2/3 animate-pulse rounded bg-muted" />
      ))}
    </div>
  );
}

function NotFound() {
  const { t } = useTranslation();
  const navigate = useNavigate();
  return (
    <div className="flex flex-col items-center gap-4 py-16" data-testid="patient-not-found">
      <p className="text-lg">{t('patient.notFound')}</p>
      <Button onClick={() => navigate('/patients')}>{t('patient.backToList')}</Button>
    </div>
  );
}

export function PatientDetailPage() {
  const { t } = useTranslation();
  const navigate = useNavigate();
  const { id = '' } = useParams();
  const { db, clinicId, dedupHmacKey } = useDatabase();
  const { patient, loading } = usePatient(id);
  const { visits, loading: visitsLoading } = useVisits(id);
  const { appointments } = usePatientAppointments(id);
  const print = usePrintView();

  const [hydration, setHydration] = useState<HydrationStatus | null>(null);
  const [correcting, setCorrecting] = useState(false);
  const [sections, setSections] = useState<SectionModes>({});
  const [unsaved, setUnsaved] = useState(false);
  const [askDiscard, setAskDiscard] = useState(false);
  const [filter, setFilter] = useState<string | null>(null);
  const [visitDialog, setVisitDialog] = useState<{ visit: VisitDoc | null } | null>(null);
  const [visitToDelete, setVisitToDelete] = useState<VisitDoc | null>(null);
  const [confirmDelete, setConfirmDelete] = useState(false);
  const leaveTimer = useRef<ReturnType<typeof setTimeout> | null>(null);

  const present = patient !== null;
  useEffect(() => {
    if (!db || loading || present) return;
    let current = true;
    const report = (status: HydrationStatus) => current && setHydration(status);
    hydratePatient(db, id, (r) => report(r.status)).then(
      (r) => report(r.status),
      (err: unknown) => {
        logWarn({ context: 'hydration', action: 'page-hydration-failed', patientId: id, error: errorMessage(err) });
        report('queued');
      },
    );
    return () => {
      current = false;
    };
  }, [db, id, loading, present]);

  useEffect(() => () => {
    if (leaveTimer.current) clearTimeout(leaveTimer.current);
  }, []);

  const closePanel = () => {
    setCorrecting(false);
    setSections({});
    setUnsaved(false);
    setAskDiscard(false);
  };

  // Only the fields changed in the form are written (a field left as it was keeps what another
  // computer may have saved meanwhile); a field emptied in the form (gender) is written as absent.
  const savePatient = async (values: PatientFormValues, edited: PatientField[]) => {
    try {
      if (!db) throw new Error('no database');
      await saveEditedPatient(db, id, values, edited, dedupHmacKey);
      toast.success(t('patient.saved'));
    } catch (err) {
      logWarn({ context: 'PatientDetailPage', action: 'update-patient-failed', patientId: id, error: errorMessage(err) });
      toast.error(t(saveFailureKey(err, 'errors.generic')));
      throw err;
    }
  };

  const undoPatientDelete = useCallback(async () => {
    if (leaveTimer.current) clearTimeout(leaveTimer.current);
    leaveTimer.current = null;
    if (!db) return;
    try {
      const result = await undeletePatient(db, id);
      if (result.status === 'recovered') toast.success(t('patient.undoDeleteRecovered'));
      else if (result.status === 'not-found') toast.error(t('errors.generic'));
    } catch (err) {
      logWarn({ context: 'PatientDetailPage', action: 'undo-delete-failed', patientId: id, error: errorMessage(err) });
      toast.error(t(writeErrorToastKey(err, 'errors.generic')));
    }
  }, [db, id, t]);

  const deletePatient = async () => {
    setConfirmDelete(false);
    try {
      const doc = db ? await db.patients.findOne(id).exec() : null;
      if (!doc) return;
      await softDeleteDocument(doc);
    } catch (err) {
      toast.error(t(writeErrorToastKey(err, 'errors.generic')));
      return;
    }
    let undone = false;
    leaveTimer.current = setTimeout(() => navigate('/patients'), UNDO_WINDOW_MS);
    toast(t('patient.deleted'), {
      duration: UNDO_WINDOW_MS,
      action: {
        label: t('patient.undoDelete'),
        onClick: () => {
          undone = true;
          void undoPatientDelete();
        },
      },
      onAutoClose: () => {
        if (!undone) navigate('/patients');
      },
    });
  };

  const deleteVisit = async () => {
    const target = visitToDelete;
    setVisitToDelete(null);
    if (!db || !target) return;
    let deleted: RxDocument<VisitDoc>;
    try {
      const doc = await db.visits.findOne(target.id).exec();
      if (!doc) return;
      deleted = await softDeleteDocument(doc);
    } catch (err) {
      toast.error(t(writeErrorToastKey(err, 'errors.generic')));
      return;
    }
    toast(t('visit.deleted'), {
      duration: UNDO_WINDOW_MS,
      action: {
        label: t('visit.undoDelete'),
        onClick: () => {
          undoVisitDelete(db, deleted).catch((err: unknown) => toast.error(t(writeErrorToastKey(err, 'errors.generic'))));
        },
      },
    });
  };

  // Every state of the page carries the route's id, whatever it shows.
  const frame = (content: ReactNode) => (
    <div className="mx-auto flex max-w-[1100px] flex-col gap-4" data-testid="page-patient-detail" data-patient-id={id}>
      {content}
    </div>
  );
  if (loading || (visitsLoading && present)) return frame(<Placeholder />);
  if (!patient) {
    if (hydration === 'queued') return frame(<p className="py-16 text-center" data-testid="patient-queued">{t('patient.hydration.queuedOffline')}</p>);
    if (hydration === 'deleted') return frame(<NotFound />);
    return frame(<Placeholder />);
  }

  return frame(
    <>
      <div className="flex items-center gap-2 print-hidden">
        <Button variant="ghost" size="sm" aria-label={t('patient.backToList')} onClick={() => navigate('/patients')}>
          ←
        </Button>
        <div className="flex-1" />
        <Button variant="outline" size="sm" data-testid="print-summary" onClick={() => print(<PatientSummaryPrint patient={patient} visits={visits} />)}>
          <span className="hidden sm:inline">{t('print.printSummary')}</span>
          <span className="sm:hidden" aria-hidden="true">⎙</span>
        </Button>
        <PermissionGate permission="patients.delete">
          <Button variant="destructive" size="sm" data-testid="patient-delete" onClick={() => setConfirmDelete(true)}>
            {t('patient.delete')}
          </Button>
        </PermissionGate>
      </div>
      <div className="grid gap-4 min-[800px]:grid-cols-[320px_1fr]">
        <div className="min-[800px]:sticky min-[800px]:top-4 min-[800px]:self-start">
          {correcting ? (
            <section className="flex flex-col gap-3 rounded-xl border border-border p-4" data-testid="correction-panel">
              <div className="flex items-center justify-between">
                <h2 className="font-semibold">{t('patient.cover.correct')}</h2>
                <Button variant="ghost" size="sm" data-testid="correction-cancel" onClick={() => (unsaved ? setAskDiscard(true) : closePanel())}>
                  {t('actions.cancel')}
                </Button>
              </div>
              <PatientForm
                patientId={patient.id}
                mode="view"
                defaultValues={patient}
                defaultShowMore
                submitLabel={t('actions.save')}
                sectionMode={sections}
                onSectionModeChange={setSections}
                onDirtyChange={setUnsaved}
                onSubmit={savePatient}
                onSaved={closePanel}
              />
            </section>
          ) : (
            <PatientCover
              patient={patient}
              appointments={appointments}
              filter={filter}
              onFilter={setFilter}
              onCorrect={() => setCorrecting(true)}
              onRecordVisit={() => setVisitDialog({ visit: null })}
            />
          )}
        </div>
        <VisitTimeline
          visits={visits}
          filter={filter}
          onClearFilter={() => setFilter(null)}
          onCreate={() => setVisitDialog({ visit: null })}
          onEdit={(visit) => setVisitDialog({ visit })}
          onDelete={setVisitToDelete}
          onPrint={(visit) => print(<PrescriptionPrint patient={patient} visit={visit} />)}
        />
      </div>
      <VisitDialog
        open={visitDialog !== null}
        onOpenChange={(open) => !open && setVisitDialog(null)}
        patientId={patient.id}
        clinicId={clinicId ?? patient.clinicId}
        visit={visitDialog?.visit ?? null}
        patient={patient}
      />
      <Confirm
        open={confirmDelete}
        title={t('patient.delete')}
        body={t('patient.deleteConfirm')}
        cancelLabel={t('actions.cancel')}
        confirmLabel={t('patient.confirmDelete')}
        onCancel={() => setConfirmDelete(false)}
        onConfirm={() => void deletePatient()}
        testId="patient-delete-confirm"
      />
      <Confirm
        open={visitToDelete !== null}
        title={t('visit.delete')}
        body={t('visit.deleteConfirm')}
        cancelLabel={t('actions.cancel')}
        confirmLabel={t('patient.confirmDelete')}
        onCancel={() => setVisitToDelete(null)}
        onConfirm={() => void deleteVisit()}
        testId="visit-delete-confirm"
      />
      <Confirm
        open={askDiscard}
        title={t('patient.cover.discardTitle')}
        body={t('patient.cover.discardBody')}
        cancelLabel={t('patient.cover.discardKeep')}
        confirmLabel={t('patient.cover.discardConfirm')}
        onCancel={() => setAskDiscard(false)}
        onConfirm={closePanel}
      />
    </>,
  );
}
