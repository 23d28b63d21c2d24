/** The settings tab "security": the encryption status, the recovery key, and issuing a new recovery key. */

import { useEffect, useState, type FormEvent } from 'react';
import { useTranslation } from 'react-i18next';
import { FieldError, INPUT_CLASS } from '../../../components/boot/BootCard';
import { useDatabase } from '../../../lib/dbContext';
import { Button } from '../../../components/common/Button';
import { CheckCircleIcon, WarningIcon } from '../../../components/common/icons';
import { RecoveryKeyScreen } from '../../../components/recovery/RecoveryKeyScreen';
import { regenerateRecoveryKey } from '../../../lib/boot/openSequence';
import { readBootstrapRecord, type BootstrapRecord } from '../../../lib/keys/bootstrapStore';
import { MIN_PASSWORD_LENGTH } from '../../../lib/keys/keyMaterial';

export function SecurityTab() {
  const { t } = useTranslation();
  const { db } = useDatabase();
  const [record, setRecord] = useState<BootstrapRecord | null>(null);
  const [formOpen, setFormOpen] = useState(false);
  const [password, setPassword] = useState('');
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [newKey, setNewKey] = useState<string | null>(null);

  useEffect(() => {
    let live = true;
    readBootstrapRecord().then(
      (r) => live && setRecord(r),
      () => undefined,
    );
    return () => {
      live = false;
    };
  }, [newKey]);

  const closeForm = () => {
    setFormOpen(false);
    setPassword('');
    setError(null);
  };

  const submit = async (e: FormEvent) => {
    e.preventDefault();
    if (!db || busy) return;
    setBusy(true);
    setError(null);
    try {
      const key = await regenerateRecoveryKey(db, password);
      if (!key) setError('security.passwordIncorrect');
      else {
        closeForm();
        setNewKey(key);
      }
    } catch {
      setError('errors.generic');
    } finally {
      setBusy(false);
    }
  };

  if (newKey) return <RecoveryKeyScreen recoveryKey={newKey} onConfirm={() => setNewKey(null)} />;

  const pbkdf2 = (record?.kdVersion ?? 0) >= 1;
  return (
    <div className="space-y-4" data-testid="security-tab">
      <section className="rounded-lg border border-border p-4">
        <h2 className="font-semibold">{t('security.encryptionStatus')}</h2>
        <p className="mt-2 flex items-center gap-2 text-sm" data-testid="encryption-status">
          {pbkdf2 ? <CheckCircleIcon className="size-4 text-green-600" /> : <WarningIcon className="size-4 text-amber-600" />}
          {t(pbkdf2 ? 'security.pbkdf2Active' : 'security.legacyActive')}
        </p>
      </section>
      <section className="rounded-lg border border-border p-4">
        <h2 className="font-semibold">{t('recovery.title')}</h2>
        <p className="mt-2 text-sm" data-testid="recovery-key-status">
          {t(record?.recoveryKeyHash ? 'security.recoveryKeySet' : 'security.recoveryKeyNotSet')}
        </p>
        {formOpen ? (
          <form className="mt-3" onSubmit={(e) => void submit(e)} noValidate>
            <label className="block text-sm font-medium">
              {t('security.enterCurrentPassword')}
              <input
                type="password"
                className={INPUT_CLASS}
                required
                minLength={MIN_PASSWORD_LENGTH}
                value={password}
                data-testid="security-password"
                onChange={(e) => setPassword(e.target.value)}
              />
            </label>
            <FieldError text={error ? t(error) : null} testId="security-error" />
            <div className="mt-3 flex gap-2">
              <Button variant="outline" onClick={closeForm}>
                {t('actions.cancel')}
              </Button>
              <Button type="submit" disabled={busy} data-testid="security-verify">
                {busy ? t('recovery.verifying') : t('security.verifyPassword')}
              </Button>
            </div>
          </form>
        ) : (
          <Button variant="outline" className="mt-3" onClick={() => setFormOpen(true)} data-testid="regenerate-recovery-key">
            {t('security.regenerateRecoveryKey')}
          </Button>
        )}
      </section>
    </div>
  );
}
