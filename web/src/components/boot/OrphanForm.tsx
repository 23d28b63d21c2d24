/** A clinic database without a set-up record: recover it with its password. */

import { useState, type FormEvent } from 'react';
import { useTranslation } from 'react-i18next';
import { Button } from '../common/Button';
import { BootCard, FieldError, formErrorText, PasswordField, type FormError } from './BootCard';

export function OrphanForm({ busy, error, onSubmit }: { busy: boolean; error: FormError | null; onSubmit: (password: string) => void }) {
  const { t } = useTranslation();
  const [password, setPassword] = useState('');
  const submit = (e: FormEvent) => {
    e.preventDefault();
    if (!busy) onSubmit(password);
  };
  return (
    <BootCard withToggle testId="orphan-form">
      <form onSubmit={submit} noValidate>
        <h1 className="text-xl font-semibold">{t('db.orphanedTitle')}</h1>
        <p className="mt-2 text-sm text-muted-foreground">{t('db.orphanedDescription')}</p>
        <PasswordField value={password} onChange={setPassword} placeholder={t('db.passwordPlaceholder')} />
        <FieldError text={formErrorText(t, error)} testId="password-error" />
        <Button type="submit" className="mt-4 w-full" disabled={busy} data-testid="password-submit">
          {busy ? t('db.pleaseWait') : t('db.orphanedRecoverButton')}
        </Button>
      </form>
    </BootCard>
  );
}
