/**
 * The export of the clinic's data (settings, data tab, administrators): a choice of xlsx or CSV,
 * the file saved where the user picks in the desktop program (a download in a plain browser), and
 * the patients and visits written so far while it runs.
 */

import { useState } from 'react';
import { useTranslation } from 'react-i18next';
import { toast } from 'sonner';
import { Button } from '../common/Button';
import { useDatabase } from '../../lib/dbContext';
import { PermissionGate } from '../staff/PermissionGate';
import { BOOTSTRAP_ADMIN } from '../import/ImportWizard';
import { exportClinic, type ExportFormat, type ExportProgress } from '../../lib/export/exportClinic';
import { openExportSink } from '../../lib/export/sinks';
import { getClinicId } from '../../lib/identity/clinicId';
import { useImportNumbers } from '../import/useImportNumbers';
import { errorMessage, logInfo } from '../../lib/log';
import { useCurrentStaff } from '../../lib/staff/useCurrentStaff';

function ExportBody() {
  const { t, i18n } = useTranslation();
  const { num, counted } = useImportNumbers();
  const { db } = useDatabase();
  const staff = useCurrentStaff();
  const [format, setFormat] = useState<ExportFormat>('xlsx');
  const [progress, setProgress] = useState<ExportProgress | null>(null);
  const running = progress !== null;
  const userId = staff.user?.id ?? (staff.isBootstrap ? BOOTSTRAP_ADMIN : null);

  const run = async () => {
    if (!db || !userId) return;
    let sink;
    try {
      sink = await openExportSink(format, t('export.saveTitle'));
    } catch (err) {
      logInfo({ context: 'export', action: 'save-dialog.failed', error: errorMessage(err) });
      toast.error(t('export.failed'));
      return;
    }
    if (!sink) return;
    setProgress({ patients: 0, visits: 0, totalPatients: 0, totalVisits: 0 });
    try {
      const done = await exportClinic({ db, format, sink, userId, clinicId: getClinicId(), isAdmin: staff.isAdmin, rightToLeft: i18n.dir() === 'rtl', onProgress: setProgress });
      await sink.close();
      toast.success(t('export.done', { patients: counted('patients', done.patients), visits: counted('visits', done.visits) }));
    } catch (err) {
      await sink.abort();
      logInfo({ context: 'export', action: 'failed', format, error: errorMessage(err) });
      toast.error(t('export.failed'));
    } finally {
      setProgress(null);
    }
  };

  const total = progress ? progress.totalPatients : 0;
  const pct = progress && total > 0 ? Math.min(100, Math.round((progress.patients / total) * 100)) : 0;
  return (
    <section className="space-y-2" data-testid="settings-export">
      <h3 className="font-semibold">{t('export.title')}</h3>
      <p className="text-sm text-muted-foreground">{t('export.description')}</p>
      <div className="flex flex-wrap items-center gap-3">
        {(['xlsx', 'csv'] as const).map((f) => (
          <label key={f} className="flex items-center gap-1 text-sm">
            <input type="radio" name="export-format" value={f} checked={format === f} disabled={running} onChange={() => setFormat(f)} data-testid={`export-format-${f}`} />
            {t(`export.format.${f}`)}
          </label>
        ))}
        <Button onClick={() => void run()} disabled={running || !db || !userId} data-testid="export-start">
          {running ? t('export.running') : t('export.start')}
        </Button>
      </div>
      {progress ? (
        <div className="space-y-1" data-testid="export-progress">
          <p className="text-sm">{t('export.progress', { patients: num(progress.patients), total: num(total), visits: num(progress.visits) })}</p>
          <div className="h-2 overflow-hidden rounded bg-muted">
            <div className="h-full bg-primary transition-[width]" style={{ width: `${pct}%` }} />
          </div>
        </div>
      ) : null}
    </section>
  );
}

export function ExportCard() {
  return (
    <PermissionGate role="admin">
      <ExportBody />
    </PermissionGate>
  );
}
