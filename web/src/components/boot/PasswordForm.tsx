/** The password form of a first run (the clinic password is set) and of a returning unlock. */

import { useState, type FormEvent } from 'react';
import { useTranslation } from 'react-i18next';
import { Button } from '../common/Button';
import { isDesktopShell } from '../../lib/desktop';
import { BootCard, FieldError, formErrorText, PasswordField, type FormError } from './BootCard';

export interface PasswordFormProps {
  firstRun: boolean;
  deviceMode: boolean;
  busy: boolean;
  error: FormError | null;
  showRecoveryLink: boolean;
  onSubmit: (password: string) => void;
  onUseRecoveryKey: () => void;
}

export function PasswordForm({ firstRun, deviceMode, busy, error, showRecoveryLink, onSubmit, onUseRecoveryKey }: PasswordFormProps) {
  const { t } = useTranslation();
  const [password, setPassword] = useState('');
  const submit = (e: FormEvent) => {
    e.preventDefault();
    if (!busy) onSubmit(password);
  };
  return (
    <BootCard withToggle testId={firstRun ? 'first-run-form' : 'unlock-form'}>
      <form onSubmit={submit} noValidate>
        {firstRun ? (
          <>
            <h1 className="text-xl font-semibold">{t('db.welcome')}</h1>
            <p className="mt-2 text-sm text-muted-foreground">{t('db.firstRunDescription')}</p>
            {/* Only a browser is told that a new clinic needs the desktop program; inside it, it is that program. */}
            {isDesktopShell() ? null : <p className="mt-2 text-xs text-muted-foreground" data-testid="first-run-desktop-note">{t('db.desktopNote')}</p>}
          </>
        ) : (
          <>
            <h1 className="text-xl font-semibold">{t(deviceMode ? 'db.enterDevicePassword' : 'db.enterClinicPassword')}</h1>
            {deviceMode ? <p className="mt-2 text-sm text-muted-foreground">{t('db.devicePasswordHint')}</p> : null}
          </>
        )}
        <label className="mt-4 block text-sm font-medium">
          {firstRun ? t('db.setClinicPassword') : null}
          <PasswordField value={password} onChange={setPassword} placeholder={t('db.passwordPlaceholder')} autoComplete={firstRun ? 'new-password' : 'current-password'} />
        </label>
        {firstRun ? <p className="mt-1 text-xs text-muted-foreground">{t('db.passwordHint')}</p> : null}
        <FieldError text={formErrorText(t, error)} testId="password-error" />
        <Button type="submit" className="mt-4 w-full" disabled={busy} data-testid="password-submit">
          {busy ? t('db.pleaseWait') : t(firstRun ? 'db.setUp' : 'db.unlock')}
        </Button>
        {showRecoveryLink ? (
          <button type="button" className="mt-3 text-sm text-primary underline" onClick={onUseRecoveryKey} data-testid="use-recovery-key">
            {t('recovery.useRecoveryKey')}
          </button>
        ) : null}
      </form>
    </BootCard>
  );
}
