/** The patients deleted in the last 30 days, newest deletions first, each with its restore button. */

import { useState } from 'react';
import { useTranslation } from 'react-i18next';
import { toast } from 'sonner';
import { writeErrorToastKey } from '../../db';
import { cachedDateFormat, formatArabicDateMedium } from '../../lib/locale/date';
import { errorMessage, logWarn } from '../../lib/log';
import { useDeletedPatients } from '../../lib/patients/hooks';
import { undeletePatient } from '../../lib/patients/patientOps';
import { useDatabase } from '../../lib/dbContext';
import { Button } from '../common/Button';
import { PatientName } from './PatientIdentity';
import { useNumberLocale } from '../../i18n/hooks';
import { effectiveLocale } from '../../lib/locale/number';
import { LOAD_DISTANCE_PX } from './PatientsList';

function mediumDate(ms: number, locale: string): string {
  return locale.startsWith('ar') && !locale.includes('-u-nu-latn')
    ? formatArabicDateMedium(ms)
    : cachedDateFormat(effectiveLocale(locale), { dateStyle: 'medium' }).format(new Date(ms));
}

export function RecentlyDeletedView({ clinicId }: { clinicId: string | null }) {
  const { t } = useTranslation();
  const locale = useNumberLocale();
  const { db } = useDatabase();
  const { rows, loading, loadMore, loadingMore } = useDeletedPatients(clinicId);
  const [hidden, setHidden] = useState<Set<string>>(new Set());
  const [busy, setBusy] = useState<string | null>(null);

  const recover = async (patientId: string) => {
    if (!db) return;
    setBusy(patientId);
    try {
      const result = await undeletePatient(db, patientId);
      if (result.status === 'recovered') {
        toast.success(t('patients.recentlyDeleted.recovered'));
        setHidden((h) => new Set(h).add(patientId));
      } else if (result.status === 'already-live') {
        setHidden((h) => new Set(h).add(patientId));
      } else {
        toast.error(t('errors.generic'));
      }
    } catch (err) {
      logWarn({ context: 'PatientsPage', action: 'recover-failed', patientId, error: errorMessage(err) });
      toast.error(t(writeErrorToastKey(err, 'errors.generic')));
    } finally {
      setBusy(null);
    }
  };

  if (loading) return <p data-testid="deleted-loading">{t('dashboard.loading')}</p>;
  const shown = rows.filter((r) => !hidden.has(r.id));
  if (shown.length === 0) {
    return (
      <div className="py-12 text-center" data-testid="deleted-empty">
        <h2 className="text-lg font-semibold">{t('patients.recentlyDeleted.title')}</h2>
        <p className="text-muted-foreground">{t('patients.recentlyDeleted.empty')}</p>
      </div>
    );
  }
  return (
    <div
      className="flex h-[calc(100vh-16rem)] flex-col gap-2 overflow-y-auto"
      data-testid="deleted-list"
      onScroll={(e) => {
        const el = e.currentTarget;
        if (el.scrollHeight - el.scrollTop - el.clientHeight < LOAD_DISTANCE_PX) loadMore();
      }}
    >
      {shown.map((row) => (
        <div key={row.id} className="flex items-center justify-between rounded-lg border border-border p-3" data-testid="deleted-row" data-patient-id={row.id}>
          <div>
            <PatientName name={row.fullName} className="font-medium" />
            <div className="text-sm text-muted-foreground">{t('patients.recentlyDeleted.deletedOn', { date: mediumDate(row.deletedAt, locale) })}</div>
          </div>
          <Button size="sm" variant="outline" disabled={busy === row.id} aria-busy={busy === row.id} onClick={() => void recover(row.id)} data-testid="deleted-recover">
            {t('patients.recentlyDeleted.recoverAction')}
          </Button>
        </div>
      ))}
      {loadingMore ? <p className="py-2 text-center text-sm text-muted-foreground">{t('common.loading')}</p> : null}
    </div>
  );
}
