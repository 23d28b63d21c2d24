/**
 * What covers the application while the session is blurred or locked: a click-to-continue layer, or
 * the lock with the PIN of the signed-in member (after choosing the member when nobody is signed in
 * and staff exist), or the clinic or device password.
 */

import { useState, type FormEvent, type KeyboardEvent } from 'react';
import { useTranslation } from 'react-i18next';
import type { StaffDoc } from '../../db';
import type { LockTier } from '../../lib/session/sessionTimer';
import { Button } from '../common/Button';
import { FieldError, PasswordField } from '../boot/BootCard';
import { MixedText } from '../common/MixedText';
import { PinInput } from './PinInput';

export interface LockOverlayProps {
  tier: LockTier;
  /** The member whose PIN opens the lock (signed in, or chosen); null in password mode. */
  member: StaffDoc | null;
  /** Staff to choose from when nobody is signed in; empty when the lock asks for the password. */
  pickable: StaffDoc[];
  passwordMode: boolean;
  joinedDevice: boolean;
  /** The error line, already translated. */
  error: string | null;
  checking: boolean;
  onDismissBlur: () => void;
  onPick: (member: StaffDoc | null) => void;
  onUsePassword: () => void;
  onPin: (pin: string) => void;
  onPassword: (password: string) => void;
}

function LockIcon() {
  return (
    <svg viewBox="0 0 24 24" className="mx-auto size-10 text-muted-foreground" fill="none" stroke="currentColor" strokeWidth="2" aria-hidden="true">
      <rect x="4" y="11" width="16" height="10" rx="2" />
      <path d="M8 11V7a4 4 0 0 1 8 0v4" />
    </svg>
  );
}

function PasswordUnlock({ joinedDevice, error, checking, onSubmit }: { joinedDevice: boolean; error: string | null; checking: boolean; onSubmit: (p: string) => void }) {
  const { t } = useTranslation();
  const [password, setPassword] = useState('');
  const submit = (e: FormEvent) => {
    e.preventDefault();
    if (!checking) onSubmit(password);
  };
  return (
    <form onSubmit={submit} noValidate className="w-full">
      <p className="mb-3 text-sm text-muted-foreground">{t(joinedDevice ? 'db.enterDevicePassword' : 'db.enterClinicPassword')}</p>
      <PasswordField value={password} onChange={setPassword} placeholder={t('db.passwordPlaceholder')} testId="lock-password-input" />
      <FieldError text={error} testId="lock-error" />
      <Button type="submit" className="mt-3 w-full" disabled={checking} data-testid="lock-password-submit">
        {checking ? t('db.pleaseWait') : t('db.unlock')}
      </Button>
    </form>
  );
}

export function LockOverlay(props: LockOverlayProps) {
  const { t } = useTranslation();
  if (props.tier === 'none') return null;
  if (props.tier === 'blur') {
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Enter' || e.key === ' ') {
        e.preventDefault();
        props.onDismissBlur();
      }
    };
    return (
      <div
        role="button"
        tabIndex={0}
        className="fixed inset-0 z-[100] flex items-center justify-center bg-background/60 backdrop-blur-xl"
        data-testid="lock-blur"
        onClick={props.onDismissBlur}
        onKeyDown={onKey}
      >
        <p className="text-lg font-medium">{t('staff.clickToUnlock')}</p>
      </div>
    );
  }
  const error = props.error;
  return (
    <div className="fixed inset-0 z-[100] flex items-center justify-center bg-background/95 backdrop-blur-xl" role="dialog" aria-modal="true" data-testid="lock-pin">
      <div className="w-full max-w-sm space-y-4 rounded-xl border border-border bg-background p-6 text-center shadow-lg">
        <LockIcon />
        <h1 className="text-xl font-semibold">{t('staff.locked')}</h1>
        {props.passwordMode ? (
          <PasswordUnlock joinedDevice={props.joinedDevice} error={error} checking={props.checking} onSubmit={props.onPassword} />
        ) : props.member ? (
          <>
            <p className="text-sm text-muted-foreground">{t('staff.pinRequired')}</p>
            <p className="font-medium">
              <MixedText text={props.member.name} />
            </p>
            <PinInput onSubmit={props.onPin} error={error} loading={props.checking} />
            {props.pickable.length > 0 ? (
              <Button variant="ghost" size="sm" onClick={() => props.onPick(null)}>
                {t('staff.chooseAnother')}
              </Button>
            ) : null}
            <Button variant="ghost" size="sm" onClick={props.onUsePassword} data-testid="lock-use-password">
              {t('staff.usePassword')}
            </Button>
          </>
        ) : (
          <>
            <p className="text-sm text-muted-foreground">{t('staff.whoIsSigningIn')}</p>
            <ul className="space-y-2" data-testid="lock-staff-picker">
              {props.pickable.map((m) => (
                <li key={m.id}>
                  <Button variant="outline" className="w-full" onClick={() => props.onPick(m)}>
                    <MixedText text={m.name} />
                  </Button>
                </li>
              ))}
            </ul>
            <Button variant="ghost" size="sm" onClick={props.onUsePassword} data-testid="lock-use-password">
              {t('staff.usePassword')}
            </Button>
          </>
        )}
      </div>
    </div>
  );
}
