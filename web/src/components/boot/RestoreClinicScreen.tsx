/**
 * The first-run road for a clinic whose computer is gone: pick one of its backup files, type the
 * clinic password it was made under, and this computer becomes that clinic with every record of
 * the backup. A file that is not a whole backup is refused when it is picked, with its reason.
 */

import { useRef, useState, type ChangeEvent, type FormEvent } from 'react';
import { useTranslation } from 'react-i18next';
import { useNumberLocale } from '../../i18n/hooks';
import { pickBackupFile } from '../../lib/backup/folders';
import { BackupPickError } from '../../lib/backup/inspect';
import { isDesktopShell } from '../../lib/desktop';
import { errorMessage, logInfo } from '../../lib/log';
import { restoreClinicFromBackup, type RestoredClinic } from '../../lib/restore/clinicFromBackup';
import { inspectPicked, unlockPicked, type PickedBackup, type PickedSource } from '../../lib/restore/pickedBackup';
import type { RestoreProgress } from '../../lib/restore/restore';
import { backupDateTime } from '../backup/backupDates';
import { formatNumberWithLocale } from '../../lib/locale/number';
import { Button } from '../common/Button';
import { BootCard, FieldError, PasswordField } from './BootCard';

type Message = { key: string; values?: Record<string, string | number> };

function pickMessage(err: unknown): Message {
  if (err instanceof BackupPickError) return { key: err.reason, values: err.values };
  return { key: 'restoreFile.unreadable' };
}

export function RestoreClinicScreen({ onRestored, onBack }: { onRestored: (restored: RestoredClinic) => void; onBack: () => void }) {
  const { t } = useTranslation();
  const locale = useNumberLocale();
  const input = useRef<HTMLInputElement>(null);
  const [picked, setPicked] = useState<PickedBackup | null>(null);
  const [password, setPassword] = useState('');
  const [message, setMessage] = useState<Message | null>(null);
  const [busy, setBusy] = useState(false);
  const [progress, setProgress] = useState<RestoreProgress | null>(null);

  const inspect = async (source: PickedSource) => {
    setBusy(true);
    setMessage(null);
    setPicked(null);
    try {
      setPicked(await inspectPicked(source));
    } catch (err) {
      logInfo({ context: 'restore-clinic', action: 'file-refused', reason: err instanceof BackupPickError ? err.reason : errorMessage(err) });
      setMessage(pickMessage(err));
    } finally {
      setBusy(false);
    }
  };

  const pick = async () => {
    if (!isDesktopShell()) {
      input.current?.click();
      return;
    }
    const path = await pickBackupFile(t('restoreFile.pickTitle'), t('diagnostic.exportFileKind')).catch(() => null);
    if (path) await inspect({ kind: 'native', path });
  };

  const chosen = async (event: ChangeEvent<HTMLInputElement>) => {
    const file = event.target.files?.[0];
    event.target.value = '';
    if (file) await inspect({ kind: 'bytes', bytes: new Uint8Array(await file.arrayBuffer()) });
  };

  const restore = async (e: FormEvent) => {
    e.preventDefault();
    if (!picked || busy) return;
    setBusy(true);
    setMessage(null);
    try {
      const unlocked = await unlockPicked(picked, password);
      if (!unlocked.ok) {
        setMessage({ key: unlocked.refusal });
        return;
      }
      const restored = await restoreClinicFromBackup(picked, password, unlocked.key, setProgress);
      logInfo({ context: 'restore-clinic', action: 'complete', restored: restored.result.restored, failed: restored.result.failed });
      onRestored(restored);
    } catch (err) {
      console.error('[Morvid] Restore clinic error:', err);
      setMessage({ key: 'restoreClinic.failed' });
    } finally {
      setBusy(false);
      setProgress(null);
    }
  };

  const total = picked ? Object.values(picked.metadata.collections ?? {}).reduce((s, n) => s + (Number(n) || 0), 0) : 0;
  return (
    <BootCard withToggle testId="restore-clinic-screen">
      <h1 className="text-xl font-semibold">{t('restoreClinic.title')}</h1>
      <p className="mt-2 text-sm text-muted-foreground">{t('restoreClinic.description')}</p>
      <Button className="mt-4 w-full" variant={picked ? 'outline' : 'primary'} onClick={() => void pick()} disabled={busy} data-testid="restore-clinic-pick">
        {t(picked ? 'restoreClinic.pickOther' : 'restoreClinic.pickFile')}
      </Button>
      <input ref={input} type="file" accept=".morvid,.morvidbk" className="hidden" onChange={(e) => void chosen(e)} data-testid="restore-clinic-file-input" />
      {picked ? (
        <form className="mt-4 space-y-3" onSubmit={(e) => void restore(e)} noValidate>
          <div className="rounded-lg border border-border p-3 text-sm" data-testid="restore-clinic-summary">
            <p>
              <span className="font-medium">{t('backup.backupDate')}: </span>
              {backupDateTime(picked.metadata.createdAt, locale)}
            </p>
            <p>
              <span className="font-medium">{t('backup.totalRecords')}: </span>
              {formatNumberWithLocale(total, locale)}
            </p>
          </div>
          <label className="block text-sm font-medium">
            {t('restoreClinic.passwordLabel')}
            <PasswordField value={password} onChange={setPassword} placeholder={t('db.passwordPlaceholder')} testId="restore-clinic-password" />
          </label>
          <p className="text-xs text-muted-foreground">{t('restoreClinic.passwordHint')}</p>
          {progress ? (
            <div role="status">
              <p className="text-sm">{t('backup.restoringCollection', { name: progress.collection })}</p>
              <progress className="w-full" value={progress.current} max={Math.max(1, progress.total)} />
            </div>
          ) : null}
          <Button type="submit" className="w-full" disabled={busy || password === ''} data-testid="restore-clinic-submit">
            {busy ? t('backup.restoring') : t('restoreClinic.restore')}
          </Button>
        </form>
      ) : null}
      <FieldError text={message ? t(message.key, message.values) : null} testId="restore-clinic-error" />
      <Button variant="ghost" className="mt-3 w-full" onClick={onBack} disabled={busy} data-testid="restore-clinic-back">
        {t('restoreClinic.back')}
      </Button>
    </BootCard>
  );
}
