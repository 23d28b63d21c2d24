/**
 * The restore card of the backup settings: restore from a file the user picks, by merging or in
 * full. On the desktop the file is streamed frame by frame; outside it the picked file is read in
 * memory. A picked file is checked whole first, and each reason it cannot be restored is its own
 * message. The session's database password is tried first; a backup made on another computer (or
 * under another clinic password) asks for the clinic password it was made under. A full restore
 * on a device with a clinic asks for a second confirmation with the clinic password. On the
 * desktop every restore first writes a safety snapshot of the current data.
 */

import { useRef, useState, type ChangeEvent, type FormEvent } from 'react';
import { useTranslation } from 'react-i18next';
import { toast } from 'sonner';
import { useNumberLocale } from '../../i18n/hooks';
import { errorCode } from '../../lib/backup/errors';
import { pickBackupFile } from '../../lib/backup/folders';
import { BackupPickError } from '../../lib/backup/inspect';
import { acquireBackupOperation, lockedErrorKey, releaseBackupOperation } from '../../lib/backup/operationSlot';
import { isDesktopShell } from '../../lib/desktop';
import { getClinicId } from '../../lib/identity/clinicId';
import { sessionDbPassword, verifySessionPassword } from '../../lib/keys/resolve';
import { logInfo } from '../../lib/log';
import { RESTORE_MARKER_UNAVAILABLE, type RestoreMode } from '../../lib/restore/marker';
import { inspectPicked, pickedClinicId, restorePicked, unlockPicked, type PickedBackup, type PickedSource } from '../../lib/restore/pickedBackup';
import { useRestoreReport } from '../../lib/restore/report';
import { resolveRestoreMode, type RestoreProgress } from '../../lib/restore/restore';
import { pruneSafetySnapshots, writeSafetySnapshot } from '../../lib/restore/safetySnapshot';
import { useCurrentStaffId } from '../../lib/staff/useCurrentStaff';
import { useDatabase } from '../../lib/dbContext';
import { Button } from '../common/Button';
import { Modal } from '../patients/Modal';
import { backupDateTime } from './backupDates';
import { RestoreReportView } from './RestoreReport';

export const NO_PROGRESS_HINT_MS = 12_000;

interface Selection {
  picked: PickedBackup;
  /** The passphrase that opens it; null while the clinic password it was made under is asked for. */
  key: string | null;
  /** Set when the backup carries another clinic's identifier than this device's. */
  otherClinic: { backupClinic: string; thisClinic: string } | null;
}

type Message = { key: string; values?: Record<string, string | number> };

export function RestoreCard() {
  const { t } = useTranslation();
  const locale = useNumberLocale();
  const { db, clinicId } = useDatabase();
  const staffId = useCurrentStaffId();
  const { report, startReport, resetReport } = useRestoreReport(db);
  const input = useRef<HTMLInputElement>(null);
  const [selection, setSelection] = useState<Selection | null>(null);
  const [checking, setChecking] = useState(false);
  const [backupPassword, setBackupPassword] = useState('');
  const [passwordMessage, setPasswordMessage] = useState<Message | null>(null);
  const [confirmPassword, setConfirmPassword] = useState('');
  const [mode, setMode] = useState<RestoreMode>('merge');
  const [clinicExists, setClinicExists] = useState(true);
  const [confirming, setConfirming] = useState(false);
  const [running, setRunning] = useState(false);
  const [snapshotPercent, setSnapshotPercent] = useState<number | null>(null);
  const [progress, setProgress] = useState<RestoreProgress | null>(null);
  const [cancelling, setCancelling] = useState(false);
  const [noProgress, setNoProgress] = useState(false);
  const [outcome, setOutcome] = useState<Message | null>(null);
  const abort = useRef<AbortController | null>(null);
  const lastProgressAt = useRef(0);

  /** Whose backup it is, once it opens: a notice when it is another clinic's. */
  const withKey = async (picked: PickedBackup, key: string): Promise<Selection> => {
    const backupClinic = await pickedClinicId(picked, key);
    const thisClinic = getClinicId();
    return { picked, key, otherClinic: backupClinic && backupClinic !== thisClinic ? { backupClinic, thisClinic } : null };
  };

  const open = async (source: PickedSource) => {
    if (!sessionDbPassword.getValue()) return void toast.error(t('backup.error.sessionLocked'));
    setChecking(true);
    try {
      let picked: PickedBackup;
      try {
        picked = await inspectPicked(source);
      } catch (err) {
        const reason = err instanceof BackupPickError ? err : null;
        logInfo({ context: 'restore-file-picker', action: 'file-refused', reason: reason?.reason ?? errorCode(err) });
        toast.error(reason ? t(reason.reason, reason.values) : t('backup.error.invalidFile'));
        return;
      }
      const unlocked = await unlockPicked(picked, '');
      let next: Selection;
      if (unlocked.ok) next = await withKey(picked, unlocked.key);
      else if (unlocked.refusal === 'restoreFile.needsPassword') next = { picked, key: null, otherClinic: null };
      else return void toast.error(t(unlocked.refusal));
      setSelection(next);
      setBackupPassword('');
      setPasswordMessage(null);
      setConfirming(false);
      setOutcome(null);
      resetReport();
      setClinicExists((await resolveRestoreMode()).clinicExists);
    } finally {
      setChecking(false);
    }
  };

  const unlockWithPassword = async (event: FormEvent) => {
    event.preventDefault();
    if (!selection || selection.key || checking) return;
    setChecking(true);
    setPasswordMessage(null);
    try {
      const unlocked = await unlockPicked(selection.picked, backupPassword);
      if (!unlocked.ok) return void setPasswordMessage({ key: unlocked.refusal });
      setSelection(await withKey(selection.picked, unlocked.key));
    } finally {
      setChecking(false);
    }
  };

  const pick = async () => {
    if (!isDesktopShell()) {
      input.current?.click();
      return;
    }
    const path = await pickBackupFile(t('restoreFile.pickTitle'), t('diagnostic.exportFileKind')).catch(() => null);
    if (path) await open({ kind: 'native', path });
  };

  const picked = async (event: ChangeEvent<HTMLInputElement>) => {
    const file = event.target.files?.[0];
    event.target.value = '';
    if (!file) return;
    await open({ kind: 'bytes', bytes: new Uint8Array(await file.arrayBuffer()) });
  };

  const close = () => {
    if (running) return;
    setSelection(null);
    setConfirming(false);
    setConfirmPassword('');
    setOutcome(null);
    resetReport();
  };

  const run = async (chosen: RestoreMode) => {
    if (!selection?.key || !db) return;
    const session = sessionDbPassword.getValue();
    if (!session) return void toast.error(t('backup.error.sessionLocked'));
    if (chosen === 'full' && clinicExists && !(await verifySessionPassword(confirmPassword))) {
      logInfo({ context: 'restore', action: 'not-authorised' });
      return void toast.error(t('backup.error.notAuthorised'));
    }
    if (!acquireBackupOperation('restore')) return void toast.error(t(lockedErrorKey()));
    const controller = new AbortController();
    abort.current = controller;
    setRunning(true);
    setOutcome(null);
    lastProgressAt.current = Date.now();
    const onProgress = (p: RestoreProgress) => {
      lastProgressAt.current = Date.now();
      setProgress(p);
    };
    const userId = staffId ?? 'bootstrap';
    const clinic = clinicId ?? getClinicId();
    try {
      // The current data first, whole, before anything of the backup is written.
      if (isDesktopShell()) {
        setSnapshotPercent(0);
        await writeSafetySnapshot(db, session, setSnapshotPercent);
        setSnapshotPercent(null);
      }
      if (controller.signal.aborted) {
        logInfo({ context: 'restore', action: 'cancelled-before-restore' });
        setOutcome({ key: 'restoreFile.cancelled' });
        return;
      }
      const result = await restorePicked(db, selection.picked, selection.key, chosen, userId, clinic, onProgress, controller.signal);
      setConfirming(false);
      if (result.aborted) {
        setOutcome({ key: result.restored + result.updated + result.failed > 0 ? 'restoreFile.cancelledPartly' : 'restoreFile.cancelled' });
        return;
      }
      if (isDesktopShell() && result.failed === 0) await pruneSafetySnapshots();
      startReport({ ...result, mode: chosen });
    } catch (err) {
      const code = errorCode(err);
      logInfo({ context: 'restore', action: 'failed', error: code });
      toast.error(t(code === RESTORE_MARKER_UNAVAILABLE || code === 'backup.safetySnapshotShaMissing' || code === 'backup.legacyNoHlc' ? code : 'backup.error.restoreFailed'));
    } finally {
      releaseBackupOperation('restore');
      setRunning(false);
      setSnapshotPercent(null);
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

  const metadata = selection?.picked.metadata ?? null;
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
  const running_ = running && (
    <div role="status">
      {snapshotPercent !== null ? (
        <>
          <p>{t('restoreFile.snapshotting')}</p>
          <progress className="w-full" value={snapshotPercent} max={100} />
        </>
      ) : progress ? (
        <>
          <p>{t('backup.restoringCollection', { name: progress.collection })}</p>
          <progress className="w-full" value={progress.current} max={Math.max(1, progress.total)} />
        </>
      ) : null}
    </div>
  );

  return (
    <section className="rounded-xl border border-border p-4" data-testid="restore-card">
      <h3 className="font-semibold">{t('backup.restoreBackup')}</h3>
      <p className="text-sm text-muted-foreground">{t('backup.restoreDescription')}</p>
      <Button className="mt-3" variant="outline" onClick={() => void pick()} disabled={checking && !selection} data-testid="restore-select-file">
        {checking && !selection ? t('restoreFile.checking') : t('backup.selectFile')}
      </Button>
      <input ref={input} type="file" accept=".json,.morvid,.morvidbk" className="hidden" onChange={(e) => void picked(e)} data-testid="restore-file-input" />
      <Modal open={selection !== null} onOpenChange={(o) => !o && close()} title={t('backup.restoreBackup')} testId="restore-dialog">
        <p className="mb-3 text-sm text-muted-foreground">{t('backup.restoreWarning')}</p>
        {outcome ? (
          <p role="status" className="mb-3 rounded-md border border-border p-3 text-sm" data-testid="restore-outcome" data-outcome={outcome.key}>
            {t(outcome.key, outcome.values)}
          </p>
        ) : null}
        {selection && !selection.key ? (
          <form className="space-y-3 text-sm" onSubmit={(e) => void unlockWithPassword(e)} noValidate data-testid="restore-backup-password-form">
            <p>{t('restoreFile.needsPassword')}</p>
            <label className="block">
              <span className="font-medium">{t('restoreFile.passwordLabel')}</span>
              <input
                type="password"
                className="mt-1 w-full rounded-md border border-border px-3 py-2"
                placeholder={t('db.passwordPlaceholder')}
                value={backupPassword}
                onChange={(e) => setBackupPassword(e.target.value)}
                autoFocus
                data-testid="restore-backup-password"
              />
            </label>
            {passwordMessage ? (
              <p role="alert" className="text-destructive" data-testid="restore-backup-password-error">
                {t(passwordMessage.key, passwordMessage.values)}
              </p>
            ) : null}
            <div className="flex justify-end gap-2">
              <Button type="button" variant="outline" onClick={close}>
                {t('actions.cancel')}
              </Button>
              <Button type="submit" disabled={checking || backupPassword === ''} data-testid="restore-backup-unlock">
                {checking ? t('restoreFile.checking') : t('restoreFile.unlock')}
              </Button>
            </div>
          </form>
        ) : report ? (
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
            <label className="block text-sm">
              <span className="font-medium">{t('restoreFile.fullPasswordLabel')}</span>
              <input
                type="password"
                className="mt-1 w-full rounded-md border border-border px-3 py-2"
                placeholder={t('db.passwordPlaceholder')}
                value={confirmPassword}
                disabled={running}
                onChange={(e) => setConfirmPassword(e.target.value)}
                data-testid="restore-full-password"
              />
            </label>
            {running_}
            <div className="flex justify-end gap-2">
              <Button variant="outline" onClick={cancel} disabled={running && cancelling}>
                {running ? t('import.progress.cancelling') : t('backup.fullRestore.cancel')}
              </Button>
              <Button variant="destructive" onClick={() => void run('full')} disabled={running || confirmPassword === ''} data-testid="restore-confirm-full">
                {running ? t('backup.restoring') : t('backup.fullRestore.confirm')}
              </Button>
            </div>
          </div>
        ) : (
          <div className="space-y-3 text-sm">
            {selection?.otherClinic ? (
              <p className="rounded-md border border-amber-500/50 bg-amber-50 p-3 text-amber-900" role="status" data-testid="restore-other-clinic">
                {t('restoreFile.otherClinic', selection.otherClinic)}
              </p>
            ) : null}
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
            {running_}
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
