/**
 * The migration dialog's first phase: how many records this device holds that must be prepared,
 * roughly how long it takes (from the dry run), the safeguards, and the user's consent.
 */

import { useEffect, useState } from 'react';
import { useTranslation } from 'react-i18next';
import type { RxCollection } from 'rxdb';
import type { ClinicDatabase } from '../../db';
import { useNumberLocale } from '../../i18n/hooks';
import { formatNumberWithLocale } from '../../lib/locale/number';
import { errorMessage, logInfo } from '../../lib/log';
import { countMigrationSourceDocs, etaRangeMinutes, runMigrationPreflight } from '../../lib/migration/preflight';
import { Button } from '../common/Button';

export interface PreflightPanelProps {
  db: ClinicDatabase;
  names: string[];
  onStart: () => void;
  onRestore: () => void;
}

type Estimate = { low: number; high: number } | 'failed' | null;

const FALLBACK = { low: 5, high: 10 };

export function PreflightPanel({ db, names, onStart, onRestore }: PreflightPanelProps) {
  const { t } = useTranslation();
  const locale = useNumberLocale();
  const [count, setCount] = useState(0);
  const [estimate, setEstimate] = useState<Estimate>(null);
  const [consent, setConsent] = useState(false);

  useEffect(() => {
    let live = true;
    (async () => {
      try {
        const all = db.collections as unknown as Record<string, RxCollection | undefined>;
        const collections = names.flatMap((name) => (all[name] ? [{ name, collection: all[name] }] : []));
        const docs = await countMigrationSourceDocs(db, collections);
        if (!live) return;
        setCount(docs);
        const result = await runMigrationPreflight(docs);
        if (live) setEstimate(etaRangeMinutes(result.etaMs));
      } catch (err) {
        logInfo({ context: 'migration', action: 'preflight-probe-failed', error: errorMessage(err) });
        if (live) setEstimate('failed');
      }
    })();
    return () => {
      live = false;
    };
  }, [db, names]);

  const range = estimate && estimate !== 'failed' ? estimate : FALLBACK;
  const minutes = (r: { low: number; high: number }) => ({ low: formatNumberWithLocale(r.low, locale), high: formatNumberWithLocale(r.high, locale) });
  const safeguards = [
    t('migration.preflight.safeguard.recordCount', { count, n: formatNumberWithLocale(count, locale) }),
    t('migration.preflight.safeguard.timeEstimate', minutes(range)),
    t('migration.preflight.safeguard.appLocked'),
    t('migration.preflight.safeguard.backupFirst'),
    t('migration.preflight.safeguard.pauseResume'),
    t('migration.preflight.safeguard.restoreAvailable'),
  ];

  return (
    <div data-testid="migration-preflight">
      <h1 className="text-xl font-semibold">{t('migration.preflight.heading')}</h1>
      {estimate === 'failed' ? (
        <p className="mt-1 text-sm text-muted-foreground" data-testid="migration-eta">
          {t('migration.preflight.etaFallback')}
        </p>
      ) : estimate ? (
        <p className="mt-1 text-sm text-muted-foreground" data-testid="migration-eta">
          {t('migration.preflight.etaRange', minutes(estimate))}
        </p>
      ) : null}
      <ul className="mt-4 space-y-2 text-sm" data-testid="migration-safeguards">
        {safeguards.map((line, i) => (
          <li key={i} className="flex items-start gap-2">
            <span className="text-green-600" aria-hidden="true">
              ✓
            </span>
            <span>{line}</span>
          </li>
        ))}
      </ul>
      <label className="mt-4 flex items-start gap-2 text-sm">
        <input type="checkbox" className="mt-1" checked={consent} onChange={(e) => setConsent(e.target.checked)} data-testid="migration-consent" />
        <span>{t('migration.preflight.consent')}</span>
      </label>
      <Button className="mt-4 w-full" disabled={!consent} onClick={onStart} data-testid="migration-start">
        {t('migration.preflight.startNow')}
      </Button>
      <Button variant="outline" className="mt-2 w-full" onClick={() => window.location.reload()} data-testid="migration-quit">
        {t('migration.preflight.quit')}
      </Button>
      <button type="button" className="mt-3 block w-full text-center text-sm text-primary underline" onClick={onRestore} data-testid="migration-preflight-restore">
        {t('migration.preflight.cancelRestore')}
      </button>
    </div>
  );
}
