/**
 * The screen shown instead of the application when the boot smoke test fails: what failed, a
 * copy of the technical details (codes and names only, never record contents), and the ways out:
 * restore a backup, export the data, or delete the local database and start again. Restore and
 * export first ask for the clinic password; the export writes the encrypted backup format (the
 * unencrypted JSON export is the second choice, under its warning), and an unencrypted file that
 * carries staff accounts is restored only after the user has seen how many.
 */

import { useRef, useState, type FormEvent } from 'react';
import { useTranslation } from 'react-i18next';
import { closeClinicDatabase, type ClinicDatabase } from '../../db';
import { runAuditRetention } from '../../lib/audit/retention';
import { buildJsonExportParts, createBackup, persistBackup, streamDownloadBackupJson } from '../../lib/backup/browserBackup';
import { encryptBackup, isEncryptedBackup } from '../../lib/backup/codec';
import { generateBackupFilename, jsonExportFilename } from '../../lib/backup/filenames';
import { writeV2BackupNative } from '../../lib/backup/writer';
import type { ParsedBackup } from '../../lib/backup/format';
import { resolveRestoreKey } from '../../lib/backup/keys';
import { parseBackupFile } from '../../lib/backup/reader';
import { deleteClinicStorages } from '../../lib/boot/deleteClinicStorages';
import { copyText } from '../../lib/clipboard';
import { dialog, fs, isDesktopShell } from '../../lib/desktop';
import { getClinicId } from '../../lib/identity/clinicId';
import { clearBackfillState, clearBootstrapRecord } from '../../lib/keys/bootstrapStore';
import { sessionDbPassword, verifySessionPassword } from '../../lib/keys/resolve';
import { errorMessage, logInfo } from '../../lib/log';
import { databaseErrorCode, errorReferenceUrl, safeErrorMessage, smokeDiagnosticText } from '../../lib/migration/diagnosticText';
import { resolveRestoreMode, restoreFromBackup } from '../../lib/restore/restore';
import { INPUT_CLASS } from '../boot/BootCard';
import { Button } from '../common/Button';

export interface DatabaseDiagnosticScreenProps {
  db: ClinicDatabase;
  error: unknown;
  queryName: string | null;
}

type Busy = 'restore' | 'export' | 'clear' | null;
type Guarded = 'restore' | 'export' | 'exportPlain';

const COPIED_MS = 1500;

function log(action: string, fields: Record<string, unknown> = {}): void {
  logInfo({ context: 'diagnostic', action, ...fields });
}

function staffRowsOf(backup: ParsedBackup): number {
  return (backup.data as Record<string, unknown[] | undefined>).staff?.length ?? 0;
}

async function readChosenBackup(file: File, typed: string): Promise<{ backup: ParsedBackup | null; encrypted: boolean }> {
  const bytes = new Uint8Array(await file.arrayBuffer());
  const encrypted = isEncryptedBackup(bytes);
  if (!encrypted) return { backup: await parseBackupFile(bytes, null), encrypted };
  const { key } = await resolveRestoreKey(bytes, typed);
  if (!key) return { backup: null, encrypted };
  return { backup: await parseBackupFile(bytes, key), encrypted };
}

export function DatabaseDiagnosticScreen({ db, error, queryName }: DatabaseDiagnosticScreenProps) {
  const { t } = useTranslation();
  const [copied, setCopied] = useState(false);
  const [busy, setBusy] = useState<Busy>(null);
  const [exportDone, setExportDone] = useState(false);
  const [restoreFailed, setRestoreFailed] = useState(false);
  const [exportFailed, setExportFailed] = useState(false);
  const [confirmClear, setConfirmClear] = useState(false);
  const [asking, setAsking] = useState<Guarded | null>(null);
  const [password, setPassword] = useState('');
  const [passwordWrong, setPasswordWrong] = useState(false);
  const [staffConfirm, setStaffConfirm] = useState<{ backup: ParsedBackup; staff: number } | null>(null);
  const verified = useRef('');
  const fileInput = useRef<HTMLInputElement>(null);

  const code = databaseErrorCode(error);
  const message = safeErrorMessage(error);
  const disabled = busy !== null;

  async function copyDiagnostic() {
    try {
      await copyText(smokeDiagnosticText(queryName, error));
      log('diagnostic-copied');
      setCopied(true);
      setTimeout(() => setCopied(false), COPIED_MS);
    } catch {
      // Nothing to show: the details stay on screen.
    }
  }

  async function submitPassword(event: FormEvent) {
    event.preventDefault();
    const action = asking;
    if (!action) return;
    if (!(await verifySessionPassword(password))) {
      setPasswordWrong(true);
      return;
    }
    verified.current = password;
    setPassword('');
    setPasswordWrong(false);
    setAsking(null);
    if (action === 'restore') {
      log('restore');
      fileInput.current?.click();
    } else void runExport(action === 'export');
  }

  async function restoreParsed(backup: ParsedBackup) {
    setBusy('restore');
    try {
      const { mode } = await resolveRestoreMode();
      await restoreFromBackup(db, backup, mode, 'system', getClinicId());
      log('restore-complete');
      window.location.reload();
    } catch (err) {
      log('restore-failed', { error: errorMessage(err) });
      setRestoreFailed(true);
      setBusy(null);
    }
  }

  async function onFileChosen(file: File | undefined) {
    if (fileInput.current) fileInput.current.value = '';
    if (!file) return;
    setRestoreFailed(false);
    setBusy('restore');
    let chosen: { backup: ParsedBackup | null; encrypted: boolean };
    try {
      chosen = await readChosenBackup(file, verified.current);
    } catch (err) {
      log('restore-failed', { error: errorMessage(err) });
      chosen = { backup: null, encrypted: true };
    }
    if (!chosen.backup) {
      setRestoreFailed(true);
      setBusy(null);
      return;
    }
    const staff = staffRowsOf(chosen.backup);
    if (!chosen.encrypted && staff > 0) {
      setStaffConfirm({ backup: chosen.backup, staff });
      setBusy(null);
      return;
    }
    await restoreParsed(chosen.backup);
  }

  async function runExport(encrypted: boolean) {
    log('export', { encrypted });
    setBusy('export');
    setExportFailed(false);
    setExportDone(false);
    try {
      await runAuditRetention(db);
      if (encrypted) {
        const passphrase = sessionDbPassword.getValue() || verified.current;
        if (isDesktopShell()) {
          // The desktop program has no download handler: the streamed version 2 file goes where
          // the user saves it (the shell adds the picked path to the file-system scope).
          const target = await dialog.save({
            title: t('diagnostic.exportSaveTitle'),
            defaultPath: generateBackupFilename(),
            filters: [{ name: t('diagnostic.exportFileKind'), extensions: ['morvid'] }],
          });
          if (!target) {
            log('export-cancelled');
            return;
          }
          await writeV2BackupNative(db, target, passphrase);
        } else {
          const bytes = await encryptBackup(await createBackup(db), passphrase);
          await persistBackup(bytes, { filename: generateBackupFilename() });
        }
      } else if (isDesktopShell()) {
        const target = await dialog.save({
          title: t('diagnostic.exportSaveTitle'),
          defaultPath: jsonExportFilename(),
          filters: [{ name: 'JSON', extensions: ['json'] }],
        });
        if (!target) {
          log('export-cancelled');
          return;
        }
        const bytes = new TextEncoder().encode((await buildJsonExportParts(db)).join(''));
        await fs.writeFile(target, bytes);
      } else {
        await streamDownloadBackupJson(db);
      }
      setExportDone(true);
    } catch (err) {
      log('export-failed', { error: errorMessage(err) });
      setExportFailed(true);
    } finally {
      setBusy(null);
    }
  }

  async function clearDatabase() {
    log('clearConfirmed');
    setBusy('clear');
    try {
      await closeClinicDatabase();
      await deleteClinicStorages();
      await clearBootstrapRecord();
      await clearBackfillState();
      window.location.reload();
    } catch (err) {
      log('clear-failed', { error: errorMessage(err) });
      setBusy(null);
    }
  }

  return (
    <div className="fixed inset-0 z-50 flex items-center justify-center bg-black/60 p-4" data-testid="database-diagnostic">
      <div role="alertdialog" aria-labelledby="diagnostic-title" className="w-full max-w-lg rounded-xl border border-border bg-background p-6 shadow-lg">
        <h1 id="diagnostic-title" className="text-xl font-semibold text-destructive">
          {t('diagnostic.title')}
        </h1>
        <p className="mt-2 text-sm text-muted-foreground">{t('diagnostic.description')}</p>

        <dl className="mt-4 space-y-1 rounded-md bg-muted/50 p-3 text-sm" data-testid="diagnostic-details">
          {queryName ? (
            <div className="flex flex-wrap gap-2">
              <dt className="font-medium">{t('diagnostic.queryFailed')}</dt>
              <dd dir="ltr" translate="no" data-testid="diagnostic-query">{queryName}</dd>
            </div>
          ) : null}
          {code ? (
            <div className="flex flex-wrap gap-2">
              <dt className="font-medium">{t('diagnostic.errorCode')}</dt>
              <dd dir="ltr" translate="no">{code}</dd>
            </div>
          ) : null}
          <div className="flex flex-wrap gap-2">
            <dt className="font-medium">{t('diagnostic.errorMessage')}</dt>
            <dd dir="ltr" translate="no" className="break-all">{message ?? ''}</dd>
          </div>
          {code ? (
            <a className="text-primary underline" href={errorReferenceUrl(code)} target="_blank" rel="noreferrer noopener">
              {t('diagnostic.errorReference')}
            </a>
          ) : null}
        </dl>

        <Button variant="outline" className="mt-4 w-full" onClick={() => void copyDiagnostic()} data-testid="diagnostic-copy">
          {copied ? t('diagnostic.copied') : t('diagnostic.copyDiagnostic')}
        </Button>

        <input
          ref={fileInput}
          type="file"
          accept=".morvid,.json"
          className="hidden"
          data-testid="diagnostic-restore-file"
          onChange={(e) => void onFileChosen(e.target.files?.[0])}
        />

        {asking ? (
          <form className="mt-4 rounded-md border border-border p-3" onSubmit={(e) => void submitPassword(e)} data-testid="diagnostic-password">
            <label className="text-sm font-medium">
              {t('diagnostic.passwordPrompt')}
              <input
                type="password"
                autoFocus
                className={INPUT_CLASS}
                value={password}
                onChange={(e) => setPassword(e.target.value)}
                data-testid="diagnostic-password-input"
              />
            </label>
            {passwordWrong ? (
              <p className="mt-2 text-sm text-destructive" role="alert">
                {t('diagnostic.passwordWrong')}
              </p>
            ) : null}
            <div className="mt-3 flex gap-2">
              <Button type="submit" data-testid="diagnostic-password-submit">
                {t('diagnostic.passwordContinue')}
              </Button>
              <Button variant="ghost" onClick={() => setAsking(null)}>
                {t('diagnostic.clearCancel')}
              </Button>
            </div>
          </form>
        ) : null}

        {staffConfirm ? (
          <div className="mt-4 rounded-md border border-destructive/50 p-3" role="alert" data-testid="diagnostic-staff-confirm">
            <p className="text-sm">{t('diagnostic.restoreStaffWarning', { count: staffConfirm.staff })}</p>
            <div className="mt-3 flex gap-2">
              <Button
                variant="destructive"
                onClick={() => {
                  const chosen = staffConfirm.backup;
                  setStaffConfirm(null);
                  void restoreParsed(chosen);
                }}
              >
                {t('diagnostic.restoreStaffConfirm')}
              </Button>
              <Button variant="ghost" onClick={() => setStaffConfirm(null)}>
                {t('diagnostic.clearCancel')}
              </Button>
            </div>
          </div>
        ) : null}

        {confirmClear ? (
          <div className="mt-4 rounded-md border border-destructive/50 p-3" data-testid="diagnostic-clear-confirm">
            <p className="font-medium">{t('diagnostic.clearConfirmTitle')}</p>
            <p className="mt-1 text-sm text-muted-foreground">{t('diagnostic.clearConfirmDesc')}</p>
            <div className="mt-3 flex gap-2">
              <Button
                variant="ghost"
                disabled={disabled}
                onClick={() => {
                  log('clearCancelled');
                  setConfirmClear(false);
                }}
              >
                {t('diagnostic.clearCancel')}
              </Button>
              <Button variant="destructive" disabled={disabled} onClick={() => void clearDatabase()} data-testid="diagnostic-clear-confirm-button">
                {t('diagnostic.clearConfirm')}
              </Button>
            </div>
          </div>
        ) : (
          <div className="mt-4 space-y-3">
            <Button className="w-full" disabled={disabled} onClick={() => setAsking('restore')} data-testid="diagnostic-restore">
              {busy === 'restore' ? t('diagnostic.restoring') : t('diagnostic.restoreBackup')}
            </Button>
            {restoreFailed ? (
              <p className="text-sm text-destructive" role="alert" data-testid="diagnostic-restore-failed">
                {t('diagnostic.restoreFailed')}
              </p>
            ) : null}
            <Button variant="outline" className="w-full" disabled={disabled} onClick={() => setAsking('export')} data-testid="diagnostic-export">
              {busy === 'export' ? t('diagnostic.exporting') : exportDone ? t('diagnostic.exportDone') : t('diagnostic.exportEncrypted')}
            </Button>
            <div className="rounded-md bg-amber-50 p-2 text-xs text-amber-900 dark:bg-amber-950 dark:text-amber-100">
              <p id="diagnostic-unencrypted-warning">{t('diagnostic.unencryptedWarning')}</p>
              <button
                type="button"
                className="mt-1 underline disabled:opacity-50"
                disabled={disabled}
                aria-describedby="diagnostic-unencrypted-warning"
                onClick={() => setAsking('exportPlain')}
                data-testid="diagnostic-export-plain"
              >
                {t('diagnostic.exportData')}
              </button>
            </div>
            {exportFailed ? (
              <p className="text-sm text-destructive" role="alert">
                {t('diagnostic.exportFailed')}
              </p>
            ) : null}
            <Button
              variant="ghost"
              className="w-full text-destructive"
              disabled={disabled}
              onClick={() => {
                log('clearRequested');
                setConfirmClear(true);
              }}
              data-testid="diagnostic-clear"
            >
              {t('diagnostic.clearDatabase')}
            </Button>
          </div>
        )}
      </div>
    </div>
  );
}
