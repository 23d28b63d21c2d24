/** A labelled form field: label (with a red "*" when required), optional hint, the field, its error as an alert. */

import type { ReactNode } from 'react';

export interface FormSectionProps {
  label: string;
  htmlFor?: string;
  required?: boolean;
  hint?: ReactNode;
  error?: string | null;
  children: ReactNode;
  className?: string;
}

export function FormSection({ label, htmlFor, required, hint, error, children, className = '' }: FormSectionProps) {
  return (
    <div className={`flex flex-col gap-1 ${className}`}>
      <label htmlFor={htmlFor} className="text-sm font-medium">
        {label}
        {required ? <span className="text-destructive"> *</span> : null}
      </label>
      {hint ? <div className="text-xs text-muted-foreground">{hint}</div> : null}
      {children}
      {error ? (
        <p role="alert" className="text-sm text-destructive">
          {error}
        </p>
      ) : null}
    </div>
  );
}

export const INPUT_CLASS =
  'h-10 w-full rounded-md border border-border bg-background px-3 text-sm focus-visible:ring-2 focus-visible:ring-ring focus-visible:outline-none read-only:bg-muted read-only:text-muted-foreground disabled:bg-muted disabled:text-muted-foreground';
export const TEXTAREA_CLASS =
  'w-full rounded-md border border-border bg-background px-3 py-2 text-sm focus-visible:ring-2 focus-visible:ring-ring focus-visible:outline-none read-only:bg-muted read-only:text-muted-foreground disabled:bg-muted disabled:text-muted-foreground';
