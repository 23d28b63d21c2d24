/** The saved import profiles of the settings tab "import": one card per source, re-import and delete. */

import { useState } from 'react';
import { useTranslation } from 'react-i18next';
import { toast } from 'sonner';
import { Button } from '../common/Button';
import { useImportNumbers } from './useImportNumbers';
import { useNumberLocale } from '../../i18n/hooks';
import { formatDateForLocale } from '../../lib/locale/date';
import { Confirm } from '../patients/Modal';
import { useDatabase } from '../../lib/dbContext';
import { errorMessage, logInfo } from '../../lib/log';
import { deleteImportProfile, useImportProfiles } from '../../lib/import/profiles/importProfiles';
import { useCurrentStaff } from '../../lib/staff/useCurrentStaff';
import type { ImportProfileDoc } from '../../db';

function time24(ms: number, locale: string): string {
  return new Intl.DateTimeFormat(locale, { hour: '2-digit', minute: '2-digit', hourCycle: 'h23' }).format(ms);
}

export function ImportProfilesList({ onReimport }: { onReimport: (profileId: string) => void }) {
  const { t } = useTranslation();
  const { counted } = useImportNumbers();
  const { db, clinicId } = useDatabase();
  const { profiles, loading } = useImportProfiles(clinicId);
  const staff = useCurrentStaff();
  const [deleting, setDeleting] = useState<ImportProfileDoc | null>(null);
  const locale = useNumberLocale();

  const remove = async (profile: ImportProfileDoc) => {
    setDeleting(null);
    const userId = staff.user?.id;
    if (!db || !userId) return;
    try {
      await deleteImportProfile(db, userId, profile.id, profile.clinicId);
      toast.success(t('importProfiles.profileDeleted'));
    } catch (err) {
      logInfo({ context: 'import profile delete failed', profileId: profile.id, error: errorMessage(err) });
    }
  };

  if (loading) {
    return (
      <div className="space-y-2" aria-busy="true">
        <div className="h-20 animate-pulse rounded-lg bg-muted" />
        <div className="h-20 animate-pulse rounded-lg bg-muted" />
      </div>
    );
  }
  if (profiles.length === 0) return <p className="text-sm text-muted-foreground">{t('importProfiles.noProfiles')}</p>;
  return (
    <div className="space-y-2" data-testid="import-profiles">
      {profiles.map((p) => (
        <div key={p.id} className="flex flex-wrap items-start gap-3 rounded-lg border border-border p-3" data-testid="import-profile-card">
          <div className="min-w-0 grow space-y-0.5 text-sm">
            <div className="font-medium">{p.name}</div>
            {p.description ? <div className="text-muted-foreground">{p.description}</div> : null}
            <div className="break-all text-muted-foreground">{t('importProfiles.fileName', { name: p.fileName })}</div>
            <div className="text-muted-foreground">
              {p.lastImportAt ? t('importProfiles.lastImport', { date: `${formatDateForLocale(p.lastImportAt, locale, 'long')} ${time24(p.lastImportAt, locale)}` }) : t('importProfiles.neverImported')}
            </div>
            {p.lastImportRecordCount !== null && p.lastImportRecordCount !== undefined ? (
              <div className="text-muted-foreground" data-testid="import-profile-count">
                {t('importProfiles.recordCount', { patients: counted('patients', p.lastImportRecordCount) })}
              </div>
            ) : null}
            <div className="text-muted-foreground">
              {t('importProfiles.createdAt', { date: formatDateForLocale(p.createdAt, locale, 'long') })}
            </div>
          </div>
          <div className="flex gap-2">
            <Button
              size="sm"
              onClick={() => {
                logInfo({ context: 'reimport requested', profileId: p.id });
                onReimport(p.id);
              }}
              data-testid="import-profile-reimport"
            >
              {t('importProfiles.reimport')}
            </Button>
            <Button size="sm" variant="outline" onClick={() => setDeleting(p)} data-testid="import-profile-delete">
              {t('importProfiles.deleteProfile')}
            </Button>
          </div>
        </div>
      ))}
      <Confirm
        open={deleting !== null}
        title={t('importProfiles.deleteProfile')}
        body={t('importProfiles.deleteConfirm')}
        cancelLabel={t('actions.cancel')}
        confirmLabel={t('actions.delete')}
        onCancel={() => setDeleting(null)}
        onConfirm={() => deleting && void remove(deleting)}
      />
    </div>
  );
}
