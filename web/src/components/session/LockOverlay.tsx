/**
 * What covers the application while the session is blurred or locked: a click-to-continue layer, or
 * the lock with the PIN of the signed-in member beside the other active staff (each signing in with
 * their own PIN; choosing the member first when nobody is signed in), or the clinic or device
 * password.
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
  /** The member signed in on this computer, if any. */
  signedIn?: StaffDoc | null;
  /** The active staff to choose from (another member signs in with their own PIN). */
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

function StaffButtons({ staff, onPick, testId }: { staff: StaffDoc[]; onPick: (m: StaffDoc) => void; testId?: string }) {
  return (
    <ul className="space-y-2" data-testid={testId}>
      {staff.map((m) => (
        <li key={m.id}>
          <Button variant="outline" className="w-full" data-testid="lock-staff-option" onClick={() => onPick(m)}>
            <MixedText text={m.name} />
          </Button>
        </li>
      ))}
    </ul>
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
  const others = props.pickable.filter((m) => m.id !== props.member?.id);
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
            {others.length > 0 && props.member.id === props.signedIn?.id ? (
              // Beside the signed-in member's PIN: the others, each signing in with their own.
              <div className="space-y-2 border-t border-border pt-3" data-testid="lock-other-staff">
                <p className="text-sm text-muted-foreground">{t('session.orSignInAs')}</p>
                <StaffButtons staff={others} onPick={props.onPick} />
              </div>
            ) : others.length > 0 ? (
              <Button variant="ghost" size="sm" data-testid="lock-choose-another" onClick={() => props.onPick(null)}>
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
            <StaffButtons staff={props.pickable} onPick={props.onPick} testId="lock-staff-picker" />
            <Button variant="ghost" size="sm" onClick={props.onUsePassword} data-testid="lock-use-password">
              {t('staff.usePassword')}
            </Button>
          </>
        )}
      </div>
    </div>
  );
}
