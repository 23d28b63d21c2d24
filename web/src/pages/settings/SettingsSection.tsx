/** A titled block of a settings tab: heading, explanatory line, then its controls. */

import type { ReactNode } from 'react';

export function SettingsSection({ heading, description, children }: { heading: string; description?: string; children?: ReactNode }) {
  return (
    <section className="flex flex-col gap-4">
      <div>
        <h2 className="text-lg font-semibold">{heading}</h2>
        {description ? <p className="text-sm text-muted-foreground">{description}</p> : null}
      </div>
      {children}
    </section>
  );
}
