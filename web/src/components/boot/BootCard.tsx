/** The frame of every start-up screen: a centred card, with the language toggle in the top start corner. */

import type { TFunction } from 'i18next';
import type { ReactNode } from 'react';
import { MIN_PASSWORD_LENGTH } from '../../lib/keys/keyMaterial';
import { LanguageToggle } from '../common/LanguageToggle';

export function BootCard({ children, withToggle = false, testId }: { children?: ReactNode; withToggle?: boolean; testId?: string }) {
  return (
    <div className="relative flex min-h-screen items-center justify-center bg-muted/30 p-4" data-testid={testId}>
      {withToggle ? <LanguageToggle className="absolute top-4 start-4" /> : null}
      <div className="w-full max-w-md rounded-xl border border-border bg-background p-6 shadow-sm">{children}</div>
    </div>
  );
}

/** A form's error: a translation key, or a key with its values (a wait in seconds, say). */
export type FormError = string | { key: string; values: Record<string, string | number> };

export function formErrorText(t: TFunction, error: FormError | null): string | null {
  if (error === null) return null;
  return typeof error === 'string' ? t(error) : t(error.key, error.values);
}

export function FieldError({ text, testId }: { text: string | null; testId?: string }) {
  if (!text) return null;
  return (
    <p className="mt-2 text-sm text-destructive" role="alert" data-testid={testId}>
      {text}
    </p>
  );
}

export const INPUT_CLASS =
  'mt-1 block h-10 w-full rounded-md border border-border bg-background px-3 focus-visible:ring-2 focus-visible:ring-ring focus-visible:outline-none';

/** The password field of the start-up and lock forms (at least 8 characters, focused). */
export function PasswordField({
  value,
  onChange,
  placeholder,
  autoComplete = 'current-password',
  testId = 'password-input',
}: {
  value: string;
  onChange: (value: string) => void;
  placeholder: string;
  autoComplete?: string;
  testId?: string;
}) {
  return (
    <input
      type="password"
      className={INPUT_CLASS}
      placeholder={placeholder}
      value={value}
      minLength={MIN_PASSWORD_LENGTH}
      required
      autoFocus
      autoComplete={autoComplete}
      data-testid={testId}
      onChange={(e) => onChange(e.target.value)}
    />
  );
}
