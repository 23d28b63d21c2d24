/**
 * The patients list (route "patients"): the newest patients page by page, or the search results
 * of "q"; creating a patient (then its first visit); and, for staff allowed to delete patients,
 * the recently deleted view ("view=deleted").
 */

import { useMemo, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { useNavigate, useSearchParams } from 'react-router';
import { useDatabase } from '../lib/dbContext';
import { Button } from '../components/common/Button';
import { PageHeader } from '../components/common/PageHeader';
import { CreatePatientDialog } from '../components/patients/CreatePatientDialog';
import { INPUT_CLASS } from '../components/patients/FormSection';
import { PatientsList } from '../components/patients/PatientsList';
import type { PatientFormDefaults } from '../components/patients/PatientForm';
import { RecentlyDeletedView } from '../components/patients/RecentlyDeletedView';
import { VisitDialog } from '../components/visits/VisitDialog';
import { useDebouncedParamWrite } from '../hooks/useDebouncedParamWrite';
import { useNumberLocale } from '../i18n/hooks';
import { formatNumberWithLocale, localDigits } from '../lib/locale/number';
import { usePatients, useVisitAfterCreate } from '../lib/patients/hooks';
import { parseCreateQuery } from '../lib/patients/parseCreateQuery';
import { usePatientSearch } from '../lib/search/usePatientSearch';
import { useCurrentStaff } from '../lib/staff/useCurrentStaff';

export const SEARCH_BOX_DELAY_MS = 300;

export function PatientsPage() {
  const { t } = useTranslation();
  const locale = useNumberLocale();
  const navigate = useNavigate();
  const { clinicId } = useDatabase();
  const staff = useCurrentStaff();
  const [params, setParams] = useSearchParams();
  const q = (params.get('q') ?? '').trim();
  const deletedAllowed = staff.isBootstrap || staff.can('patients.delete');
  const deletedView = deletedAllowed && params.get('view') === 'deleted';

  const list = usePatients(clinicId);
  // "q" changes only when the box's typing pause has ended: the search goes out then, with no second wait.
  const search = usePatientSearch(q, clinicId, 0);
  const [typed, setTyped] = useState(q);
  const [createWith, setCreateWith] = useState<PatientFormDefaults | null>(null);
  const afterCreate = useVisitAfterCreate();

  const setParam = (name: string, value: string | null) =>
    setParams(
      (prev) => {
        const next = new URLSearchParams(prev);
        if (value) next.set(name, value);
        else next.delete(name);
        return next;
      },
      { replace: true },
    );

  useDebouncedParamWrite(typed, q, (value) => setParam('q', value), SEARCH_BOX_DELAY_MS);

  const shown = q ? search.results : list.patients;
  const createFromQuery = useMemo(() => parseCreateQuery(q), [q]);
  const openPatient = (id: string) => navigate(`/patients/${id}`);

  const header = (
    <PageHeader
      title={
        <span className="flex items-center gap-2">
          {t('nav.patients')}
          {!deletedView ? (
            <span className="rounded-full bg-muted px-2 py-0.5 text-sm font-normal" data-testid="patients-total">
              {formatNumberWithLocale(list.totalCount, locale)}
            </span>
          ) : null}
        </span>
      }
      actions={
        !deletedView ? (
          <Button onClick={() => setCreateWith({})} data-testid="patients-create">
            {t('patient.create')}
          </Button>
        ) : null
      }
    />
  );

  const tabs = deletedAllowed ? (
    <div role="tablist" className="mb-4 flex gap-2">
      <Button role="tab" aria-selected={!deletedView} variant={!deletedView ? 'primary' : 'ghost'} size="sm" onClick={() => setParam('view', null)} data-testid="tab-active">
        {t('nav.patients')}
      </Button>
      <Button role="tab" aria-selected={deletedView} variant={deletedView ? 'primary' : 'ghost'} size="sm" onClick={() => setParam('view', 'deleted')} data-testid="tab-deleted">
        {t('patients.recentlyDeleted.toggleLabel')}
      </Button>
    </div>
  ) : null;

  let body;
  if (deletedView) {
    body = <RecentlyDeletedView clinicId={clinicId} />;
  } else if (list.loading) {
    body = <p data-testid="patients-loading">{t('dashboard.loading')}</p>;
  } else {
    const clinicEmpty = list.patients.length === 0;
    body = (
      <div className="flex flex-col gap-3">
        <input
          type="search"
          className={INPUT_CLASS}
          placeholder={t('patient.searchPlaceholder')}
          aria-label={t('patient.searchPlaceholder')}
          value={typed}
          onChange={(e) => setTyped(e.target.value)}
          data-testid="patients-search"
        />
        {q ? (
          <p className="text-sm text-muted-foreground" data-testid="patients-search-status">
            {search.loading ? t('dashboard.loading') : localDigits(t('patient.count', { count: search.results.length }), locale)}
          </p>
        ) : null}
        {clinicEmpty && !q ? (
          <div className="flex flex-col items-center gap-2 py-16 text-center" data-testid="patients-empty">
            <h2 className="text-lg font-semibold">{t('emptyState.patientsTitle')}</h2>
            <p className="text-muted-foreground">{t('emptyState.patientsDesc')}</p>
            <Button onClick={() => setCreateWith({})}>{t('emptyState.patientsAction')}</Button>
          </div>
        ) : shown.length > 0 ? (
          <>
            <PatientsList
              patients={shown}
              onLoadMore={q ? undefined : list.loadMore}
              loadingMore={list.loadingMore}
              onOpen={(p) => openPatient(p.id)}
            />
            {q ? (
              <div className="flex items-center justify-between rounded-md bg-muted px-3 py-2 text-sm" data-testid="patients-create-bar">
                <span>{t('patient.noMatchInline')}</span>
                <Button size="sm" variant="outline" onClick={() => setCreateWith(createFromQuery)}>
                  {t('patient.createWithQuery', { query: q })}
                </Button>
              </div>
            ) : null}
          </>
        ) : q && !search.loading && !clinicEmpty ? (
          <div className="flex flex-col items-center gap-2 py-16 text-center" data-testid="patients-no-match">
            <h2 className="text-lg font-semibold">{t('patient.noPatients')}</h2>
            <p className="text-muted-foreground">{t('emptyState.patientsDesc')}</p>
            <Button onClick={() => setCreateWith(createFromQuery)} data-testid="patients-create-from-query">
              {t('patient.createWithQuery', { query: q })}
            </Button>
          </div>
        ) : null}
      </div>
    );
  }

  return (
    <div data-testid="page-patients">
      {header}
      {tabs}
      {body}
      <CreatePatientDialog
        open={createWith !== null}
        onOpenChange={(open) => !open && setCreateWith(null)}
        clinicId={clinicId}
        initialValues={createWith ?? undefined}
        onCreated={afterCreate.onPatientCreated}
        onOpenExisting={(twin) => openPatient(twin.id)}
      />
      {afterCreate.createdPatient ? (
        <VisitDialog
          open={afterCreate.visitModalOpen}
          onOpenChange={(open) => !open && afterCreate.closeVisitModal()}
          patientId={afterCreate.createdPatient.id}
          clinicId={clinicId}
          patient={afterCreate.createdPatient}
          afterNewPatient
        />
      ) : null}
    </div>
  );
}
