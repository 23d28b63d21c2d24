/**
 * The restore card of the backup settings: restore from a file the user picks, by merging or in
 * full. On the desktop the file is streamed frame by frame; outside it the picked file is read in
 * memory. Only the session's database password is tried, so a backup of another clinic does not
 * open here. A full restore on a device with a clinic asks for a second confirmation first.
 */

import { useRef, useState, type ChangeEvent } from 'react';
import { useTranslation } from 'react-i18next';
import { toast } from 'sonner';
import { useNumberLocale } from '../../i18n/hooks';
import { isPreHlcBackupVersion, readEncryptedBackupMetadata } from '../../lib/backup/codec';
import { errorCode } from '../../lib/backup/errors';
import type { BackupMetadata, ParsedBackup } from '../../lib/backup/format';
import { pickBackupFile } from '../../lib/backup/folders';
import { isEmptyPasswordVintage, resolveRestoreKey } from '../../lib/backup/keys';
import { acquireBackupOperation, lockedErrorKey, releaseBackupOperation } from '../../lib/backup/operationSlot';
import { parseBackupFile, readBackupPrefixNative } from '../../lib/backup/reader';
import { isDesktopShell } from '../../lib/desktop';
import { getClinicId } from '../../lib/identity/clinicId';
import { sessionDbPassword } from '../../lib/keys/resolve';
import { logInfo } from '../../lib/log';
import { RESTORE_MARKER_UNAVAILABLE, type RestoreMode } from '../../lib/restore/marker';
import { useRestoreReport } from '../../lib/restore/report';
import { parseBackupFileNative, resolveRestoreMode, restoreFromBackup, type RestoreProgress } from '../../lib/restore/restore';
import { useCurrentStaffId } from '../../lib/staff/useCurrentStaff';
import { useDatabase } from '../boot/databaseContext';
import { Button } from '../common/Button';
import { Modal } from '../patients/Modal';
import { backupDateTime } from './backupDates';
import { RestoreReportView } from './RestoreReport';

export const NO_PROGRESS_HINT_MS = 12_000;

type Selection =
  | { source: 'native'; path: string; key: string; metadata: BackupMetadata }
  | { source: 'browser'; data: ParsedBackup };

function metadataOf(selection: Selection): BackupMetadata {
  return selection.source === 'native' ? selection.metadata : selection.data.metadata;
}

export function RestoreCard() {
  const { t } = useTranslation();
  const locale = useNumberLocale();
  const { db, clinicId } = useDatabase();
  const staffId = useCurrentStaffId();
  const { report, startReport, resetReport } = useRestoreReport(db);
  const input = useRef<HTMLInputElement>(null);
  const [selection, setSelection] = useState<Selection | null>(null);
  const [mode, setMode] = useState<RestoreMode>('merge');
  const [clinicExists, setClinicExists] = useState(true);
  const [confirming, setConfirming] = useState(false);
  const [running, setRunning] = useState(false);
  const [progress, setProgress] = useState<RestoreProgress | null>(null);
  const [cancelling, setCancelling] = useState(false);
  const [noProgress, setNoProgress] = useState(false);
  const abort = useRef<AbortController | null>(null);
  const lastProgressAt = useRef(0);

  const open = async (bytes: Uint8Array, path: string | null, file: Blob | null) => {
    const session = sessionDbPassword.getValue();
    if (!session) {
      toast.error(t('backup.error.sessionLocked'));
      return;
    }
    const resolved = await resolveRestoreKey(bytes, '');
    if (resolved.refused === 'no-verifiable-frames') {
      toast.error(t('backup.error.noVerifiableFrames'));
      return;
    }
    if (!resolved.key) {
      logInfo({ context: 'restore-file-picker', action: 'key-unresolved', attempts: resolved.attempts });
      toast.error(t((await isEmptyPasswordVintage(bytes)) ? 'backup.error.emptyPasswordVintage' : 'backup.decryptionFailed'));
      return;
    }
    let next: Selection;
    if (path !== null) {
      const metadata = readEncryptedBackupMetadata(bytes) as BackupMetadata | null;
      if (!metadata) return void toast.error(t('backup.error.invalidFile'));
      if (isPreHlcBackupVersion(metadata.appVersion)) return void toast.error(t('backup.legacyNoHlc'));
      next = { source: 'native', path, key: resolved.key, metadata };
    } else {
      let data: ParsedBackup | null = null;
      try {
        data = await parseBackupFile(file ?? bytes, resolved.key);
      } catch (err) {
        const code = errorCode(err);
        toast.error(t(code === 'backup.decryptionFailed' || code === 'backup.corruptFrame' ? 'backup.decryptionFailed' : code === 'backup.legacyNoHlc' ? code : 'backup.error.invalidFile'));
        return;
      }
      if (!data) return void toast.error(t('backup.error.invalidFile'));
      next = { source: 'browser', data };
    }
    setSelection(next);
    setConfirming(false);
    resetReport();
    setClinicExists((await resolveRestoreMode()).clinicExists);
  };

  const pick = async () => {
    if (!isDesktopShell()) {
      input.current?.click();
      return;
    }
    const path = await pickBackupFile();
    if (!path) return;
    if (!sessionDbPassword.getValue()) return void toast.error(t('backup.error.sessionLocked'));
    try {
      await open(await readBackupPrefixNative(path), path, null);
    } catch {
      toast.error(t('backup.error.invalidFile'));
    }
  };

  const picked = async (event: ChangeEvent<HTMLInputElement>) => {
    const file = event.target.files?.[0];
    event.target.value = '';
    if (!file) return;
    await open(new Uint8Array(await file.arrayBuffer()), null, file);
  };

  const close = () => {
    if (running) return;
    setSelection(null);
    setConfirming(false);
    resetReport();
  };

  const run = async (chosen: RestoreMode) => {
    if (!selection || !db) return;
    if (!acquireBackupOperation('restore')) return void toast.error(t(lockedErrorKey()));
    const controller = new AbortController();
    abort.current = controller;
    setRunning(true);
    lastProgressAt.current = Date.now();
    const onProgress = (p: RestoreProgress) => {
      lastProgressAt.current = Date.now();
      setProgress(p);
    };
    const userId = staffId ?? 'bootstrap';
    const clinic = clinicId ?? getClinicId();
    try {
      const result =
        selection.source === 'native'
          ? await parseBackupFileNative(selection.path, selection.key, db, chosen, userId, clinic, onProgress, controller.signal)
          : await restoreFromBackup(db, selection.data, chosen, userId, clinic, onProgress, controller.signal);
      setConfirming(false);
      startReport({ ...result, mode: chosen });
    } catch (err) {
      logInfo({ context: 'restore', action: 'failed', error: errorCode(err) });
      toast.error(t(errorCode(err) === RESTORE_MARKER_UNAVAILABLE ? RESTORE_MARKER_UNAVAILABLE : 'backup.error.restoreFailed'));
    } finally {
      releaseBackupOperation('restore');
      setRunning(false);
      setProgress(null);
      setCancelling(false);
      setNoProgress(false);
      abort.current = null;
    }
  };

  const start = async () => {
    const resolved = await resolveRestoreMode(mode);
    if (resolved.needsDestructiveConfirmation) setConfirming(true);
    else void run(resolved.mode);
  };

  const cancel = () => {
    if (running) {
      abort.current?.abort();
      setCancelling(true);
      setTimeout(() => {
        if (Date.now() - lastProgressAt.current >= NO_PROGRESS_HINT_MS) setNoProgress(true);
      }, NO_PROGRESS_HINT_MS);
      return;
    }
    if (confirming) setConfirming(false);
    else close();
  };

  const metadata = selection ? metadataOf(selection) : null;
  const date = metadata ? backupDateTime(metadata.createdAt, locale) : '';
  const total = metadata ? Object.values(metadata.collections ?? {}).reduce((s, n) => s + (Number(n) || 0), 0) : 0;
  const warning = (
    <div className="rounded-md border border-destructive/40 bg-destructive/5 p-3 text-sm" data-testid="restore-full-warning">
      <p className="font-semibold">{t('backup.fullRestore.title')}</p>
      <p>{t('backup.fullRestore.reach')}</p>
      <p>{t('backup.fullRestore.deletes', { date })}</p>
      {!confirming && <p>{t('backup.fullRestore.mergeAlternative')}</p>}
    </div>
  );

  return (
    <section className="rounded-xl border border-border p-4" data-testid="restore-card">
      <h3 className="font-semibold">{t('backup.restoreBackup')}</h3>
      <p className="text-sm text-muted-foreground">{t('backup.restoreDescription')}</p>
      <Button className="mt-3" variant="outline" onClick={() => void pick()} data-testid="restore-select-file">
        {t('backup.selectFile')}
      </Button>
      <input ref={input} type="file" accept=".json,.morvid" className="hidden" onChange={(e) => void picked(e)} data-testid="restore-file-input" />
      <Modal open={selection !== null} onOpenChange={(o) => !o && close()} title={t('backup.restoreBackup')} testId="restore-dialog">
        <p className="mb-3 text-sm text-muted-foreground">{t('backup.restoreWarning')}</p>
        {report ? (
          <>
            <RestoreReportView report={report} />
            <div className="mt-4 flex justify-end">
              <Button variant="outline" onClick={close}>
                {t('actions.cancel')}
              </Button>
            </div>
          </>
        ) : confirming ? (
          <div className="space-y-3">
            {warning}
            <div className="flex justify-end gap-2">
              <Button variant="outline" onClick={cancel} disabled={running && cancelling}>
                {running ? t('import.progress.cancelling') : t('backup.fullRestore.cancel')}
              </Button>
              <Button variant="destructive" onClick={() => void run('full')} disabled={running} data-testid="restore-confirm-full">
                {running ? t('backup.restoring') : t('backup.fullRestore.confirm')}
              </Button>
            </div>
          </div>
        ) : (
          <div className="space-y-3 text-sm">
            <p>
              <span className="font-medium">{t('backup.backupDate')}: </span>
              <span data-testid="restore-backup-date">{date}</span>
            </p>
            <p>
              <span className="font-medium">{t('backup.totalRecords')}: </span>
              <span data-testid="restore-total">{total}</span>
            </p>
            <fieldset>
              <legend className="font-medium">{t('backup.restoreMode')}</legend>
              {(['merge', 'full'] as const).map((m) => (
                <label key={m} className="mt-2 flex items-start gap-2">
                  <input
                    type="radio"
                    name="restore-mode"
                    value={m}
                    checked={mode === m}
                    disabled={running}
                    onChange={() => {
                      setMode(m);
                      setConfirming(false);
                      resetReport();
                    }}
                    data-testid={`restore-mode-${m}`}
                  />
                  <span>
                    <span className="block font-medium">
                      {m === 'full' && <span aria-hidden="true">⚠ </span>}
                      {t(m === 'merge' ? 'backup.modeMerge' : 'backup.modeFull')}
                    </span>
                    <span className="block text-muted-foreground">{t(m === 'merge' ? 'backup.modeMergeDesc' : 'backup.modeFullDesc')}</span>
                  </span>
                </label>
              ))}
            </fieldset>
            {mode === 'full' && clinicExists && warning}
            {running && progress && (
              <div>
                <p>{t('backup.restoringCollection', { name: progress.collection })}</p>
                <progress className="w-full" value={progress.current} max={Math.max(1, progress.total)} />
              </div>
            )}
            {noProgress && (
              <div className="rounded-md border border-border p-3" role="status">
                <p className="font-medium">{t('backup.restoreCancel.noProgressTitle')}</p>
                <p>{t('backup.restoreCancel.noProgressBody')}</p>
              </div>
            )}
            <div className="flex justify-end gap-2">
              <Button variant="outline" onClick={cancel} disabled={running && cancelling}>
                {cancelling && <span className="inline-block h-3 w-3 animate-spin rounded-full border-2 border-current border-t-transparent" />}
                {cancelling ? t('import.progress.cancelling') : t('actions.cancel')}
              </Button>
              <Button variant={mode === 'full' ? 'destructive' : 'primary'} onClick={() => void start()} disabled={running} data-testid="restore-start">
                {running ? t('backup.restoring') : t('backup.startRestore')}
              </Button>
            </div>
          </div>
        )}
      </Modal>
    </section>
  );
}
