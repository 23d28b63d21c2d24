/** The way back into a clinic whose password was forgotten: the recovery key, then a new password. */

import { useState, type FormEvent } from 'react';
import { useTranslation } from 'react-i18next';
import { hashRecoveryKey, isBlankPassword, MIN_PASSWORD_LENGTH } from '../../lib/keys/keyMaterial';
import { toAsciiDigits } from '../../lib/normalize';
import { Button } from '../common/Button';
import { BootCard, FieldError, INPUT_CLASS } from '../boot/BootCard';

export interface RecoveryKeyEntryScreenProps {
  storedRecoveryKeyHash: string;
  storedRecoveryKeySalt: string;
  onSuccess: (key: string, newPassword: string) => void;
  onBack: () => void;
}

export function RecoveryKeyEntryScreen({ storedRecoveryKeyHash, storedRecoveryKeySalt, onSuccess, onBack }: RecoveryKeyEntryScreenProps) {
  const { t } = useTranslation();
  const [step, setStep] = useState<'enter-key' | 'set-password'>('enter-key');
  const [key, setKey] = useState('');
  const [password, setPassword] = useState('');
  const [confirm, setConfirm] = useState('');
  const [busy, setBusy] = useState(false);
  const [keyError, setKeyError] = useState<string | null>(null);
  const [passwordError, setPasswordError] = useState<string | null>(null);

  const checkKey = async (e: FormEvent) => {
    e.preventDefault();
    if (busy || !key.trim()) return;
    setBusy(true);
    setKeyError(null);
    try {
      if ((await hashRecoveryKey(key, storedRecoveryKeySalt)) === storedRecoveryKeyHash) setStep('set-password');
      else setKeyError('recovery.invalidKey');
    } catch {
      setKeyError('errors.generic');
    } finally {
      setBusy(false);
    }
  };

  const submitPassword = (e: FormEvent) => {
    e.preventDefault();
    if (password.length < MIN_PASSWORD_LENGTH) setPasswordError('db.passwordTooShort');
    else if (isBlankPassword(password)) setPasswordError('db.passwordBlank');
    else if (password !== confirm) setPasswordError('recovery.passwordMismatch');
    else {
      setPasswordError(null);
      onSuccess(key, password);
    }
  };

  if (step === 'enter-key') {
    return (
      <BootCard withToggle testId="recovery-entry">
        <form onSubmit={checkKey} noValidate>
          <h1 className="text-xl font-semibold">{t('recovery.useRecoveryKey')}</h1>
          <label className="mt-4 block text-sm font-medium">
            {t('recovery.enterRecoveryKey')}
            <input
              dir="ltr"
              className={`${INPUT_CLASS} font-mono`}
              placeholder={t('recovery.keyPlaceholder')}
              autoComplete="off"
              spellCheck={false}
              value={key}
              data-testid="recovery-key-input"
              onChange={(e) => setKey(toAsciiDigits(e.target.value))}
            />
          </label>
          <FieldError text={keyError ? t(keyError) : null} testId="recovery-key-error" />
          <div className="mt-4 flex gap-2">
            <Button variant="outline" onClick={onBack}>
              {t('recovery.back')}
            </Button>
            <Button type="submit" className="flex-1" disabled={busy || !key.trim()} data-testid="recovery-key-submit">
              {busy ? t('recovery.verifying') : t('recovery.continue')}
            </Button>
          </div>
        </form>
      </BootCard>
    );
  }
  return (
    <BootCard withToggle testId="recovery-set-password">
      <form onSubmit={submitPassword} noValidate>
        <h1 className="text-xl font-semibold">{t('recovery.resetPassword')}</h1>
        <label className="mt-4 block text-sm font-medium">
          {t('recovery.newPassword')}
          <input type="password" className={INPUT_CLASS} minLength={MIN_PASSWORD_LENGTH} value={password} data-testid="new-password" onChange={(e) => setPassword(e.target.value)} />
        </label>
        <label className="mt-3 block text-sm font-medium">
          {t('recovery.confirmNewPassword')}
          <input type="password" className={INPUT_CLASS} minLength={MIN_PASSWORD_LENGTH} value={confirm} data-testid="confirm-password" onChange={(e) => setConfirm(e.target.value)} />
        </label>
        <FieldError text={passwordError ? t(passwordError) : null} testId="reset-error" />
        <Button type="submit" className="mt-4 w-full" disabled={busy} data-testid="reset-submit">
          {t('recovery.resetPassword')}
        </Button>
      </form>
    </BootCard>
  );
}
