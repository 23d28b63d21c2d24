/** The PIN field of the lock screen: ASCII digits only (Arabic-Indic digits become ASCII), 4 to 6 of them. */

import { useState, type FormEvent } from 'react';
import { useTranslation } from 'react-i18next';
import { toAsciiDigits } from '../../lib/normalize';
import { Button } from '../common/Button';
import { FieldError, INPUT_CLASS } from '../boot/BootCard';

export function pinFieldValue(text: string): string {
  return toAsciiDigits(text).replace(/[^0-9]/g, '').slice(0, 6);
}

export function PinInput({ onSubmit, error, loading }: { onSubmit: (pin: string) => void; error: string | null; loading: boolean }) {
  const { t } = useTranslation();
  const [pin, setPin] = useState('');
  const submit = (e: FormEvent) => {
    e.preventDefault();
    if (pin.length >= 4 && !loading) onSubmit(pin);
  };
  return (
    <form onSubmit={submit} noValidate className="w-full">
      <input
        type="password"
        inputMode="numeric"
        dir="ltr"
        autoComplete="off"
        autoFocus
        placeholder="••••"
        className={`${INPUT_CLASS} text-center tracking-widest`}
        value={pin}
        data-testid="pin-input"
        onChange={(e) => setPin(pinFieldValue(e.target.value))}
      />
      <FieldError text={error} testId="pin-error" />
      <Button type="submit" className="mt-3 w-full" disabled={pin.length < 4 || loading} data-testid="pin-submit">
        {t('security.unlock')}
      </Button>
    </form>
  );
}
