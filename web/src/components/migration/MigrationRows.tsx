/** The per-collection progress rows of the migration dialog, and their bar. */

import { useTranslation } from 'react-i18next';
import { useUiFormat } from '../../i18n/hooks';
import { collectionLabel } from '../../lib/locale/collections';

export interface MigrationRow {
  name: string;
  status: 'pending' | 'running' | 'done' | 'error';
  handled: number;
  total: number;
  percent: number;
}

const TONES = { running: 'bg-primary', done: 'bg-green-600', error: 'bg-destructive' } as const;

export function ProgressBar({ percent, tone }: { percent: number; tone: keyof typeof TONES }) {
  const clamped = Math.max(0, Math.min(100, percent));
  return (
    <div className="mt-1 h-2 w-full overflow-hidden rounded-full bg-muted" role="progressbar" aria-valuenow={clamped} aria-valuemin={0} aria-valuemax={100}>
      <div className={`h-full ${TONES[tone]} transition-[width]`} style={{ width: `${clamped}%` }} />
    </div>
  );
}

export function MigrationRows({ rows }: { rows: MigrationRow[] }) {
  const { t } = useTranslation();
  const format = useUiFormat();
  return (
    <ul className="mt-4 space-y-3" data-testid="migration-rows">
      {rows.map((row) => (
        <li key={row.name} data-testid={`migration-row-${row.name}`} data-status={row.status}>
          {row.status === 'done' ? (
            <p className="text-sm">{collectionLabel(row.name, t)}</p>
          ) : (
            <div className="flex justify-between gap-2 text-sm">
              <span>{t('migration.progress', { name: collectionLabel(row.name, t), handled: row.handled, total: row.total })}</span>
              <span>{format.percent(row.percent)}</span>
            </div>
          )}
          <ProgressBar percent={row.status === 'done' ? 100 : row.percent} tone={row.status === 'done' ? 'done' : row.status === 'error' ? 'error' : 'running'} />
        </li>
      ))}
    </ul>
  );
}
