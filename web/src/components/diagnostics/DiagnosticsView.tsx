/**
 * Connection details of the devices tab: this device, its hub address, the clinic's last-known hub,
 * discovery, back-fill, the last data check, free disk space, the age of each collection's last
 * sync activity and the audit counts, refreshed every 5 s, copyable as text for support.
 *
 * The back-fill state and the free disk space are read once when the view opens; every value that
 * cannot be read shows "not available" on its own, so the view as a whole never fails. The hub's
 * address and discovery warning come from whoever holds the hub state (the devices tab passes them).
 */

import { useEffect, useMemo, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { invoke, isDesktopShell } from '../../lib/desktop';
import { getDeviceId } from '../../lib/identity/deviceId';
import { errorMessage, logInfo } from '../../lib/log';
import { legActivitySnapshot, readBackfillState, syncStatus } from '../../lib/sync';
import { lookupLanHost } from '../../lib/sync/lanHostStore';
import { useDatabase } from '../../lib/dbContext';
import { Button } from '../common/Button';
import { CheckIcon, CopyIcon } from '../common/icons';
import { buildDiagnosticsRows, diagnosticsCopyText, oldestBackfillCursor, type DiagnosticsInput } from './diagnosticsRows';

export const DIAGNOSTICS_REFRESH_MS = 5_000;
export const COPY_FEEDBACK_MS = 2_000;

export interface DiagnosticsViewProps {
  /** This device's hub: its address while it runs, and the discovery warning. */
  hub?: DiagnosticsInput['hub'];
}

function failed(context: string, err: unknown): void {
  logInfo({ context, error: errorMessage(err) });
}

export function DiagnosticsView({ hub = null }: DiagnosticsViewProps) {
  const { t, i18n } = useTranslation();
  const { db, clinicId } = useDatabase();
  const [backfillCursorAt, setBackfillCursorAt] = useState<number | null>(null);
  const [freeDiskBytes, setFreeDiskBytes] = useState<number | null>(null);
  const [tick, setTick] = useState<{ now: number; legActivity: Record<string, number>; audit: number | null; archive: number | null }>(() => ({
    now: Date.now(),
    legActivity: legActivitySnapshot(),
    audit: null,
    archive: null,
  }));
  const [status, setStatus] = useState(() => syncStatus.getValue());
  const [copied, setCopied] = useState(false);

  useEffect(() => {
    let live = true;
    readBackfillState()
      .then((state) => live && setBackfillCursorAt(oldestBackfillCursor(state.cursors)))
      .catch((err: unknown) => failed('DiagnosticsView.readBackfillState', err));
    if (isDesktopShell()) {
      invoke<number>('get_free_disk_space')
        .then((bytes) => live && setFreeDiskBytes(typeof bytes === 'number' && Number.isFinite(bytes) && bytes >= 0 ? bytes : null))
        .catch((err: unknown) => failed('DiagnosticsView.getFreeDiskSpace', err));
    }
    const sub = syncStatus.subscribe((s) => live && setStatus(s));
    return () => {
      live = false;
      sub.unsubscribe();
    };
  }, []);

  useEffect(() => {
    let live = true;
    const count = async (name: 'auditLogs' | 'auditLogsArchive'): Promise<number | null> => {
      if (!db) return null;
      try {
        return await db[name].count().exec();
      } catch (err) {
        failed(`DiagnosticsView.${name}Count`, err);
        return null;
      }
    };
    const refresh = async () => {
      const [audit, archive] = await Promise.all([count('auditLogs'), count('auditLogsArchive')]);
      if (live) setTick({ now: Date.now(), legActivity: legActivitySnapshot(), audit, archive });
    };
    void refresh();
    const timer = setInterval(() => void refresh(), DIAGNOSTICS_REFRESH_MS);
    return () => {
      live = false;
      clearInterval(timer);
    };
  }, [db]);

  const rows = useMemo(() => {
    let deviceId: string | null = null;
    try {
      deviceId = getDeviceId();
    } catch {
      // shown as not available
    }
    const lastHost = clinicId ? lookupLanHost(clinicId) : null;
    return buildDiagnosticsRows(
      {
        deviceId,
        hub,
        lastHost,
        backfillCursorAt,
        backfillProgress: status.backfillProgress ?? null,
        lastDigest: status.lastDigest ?? null,
        digestMismatch: status.digestMismatch ?? null,
        freeDiskBytes,
        legActivity: tick.legActivity,
        auditLogsCount: tick.audit,
        auditLogsArchiveCount: tick.archive,
        now: tick.now,
      },
      t,
      i18n.language,
    );
  }, [hub, clinicId, backfillCursorAt, status, freeDiskBytes, tick, t, i18n.language]);

  const copy = async () => {
    const clipboard = typeof navigator !== 'undefined' ? navigator.clipboard : undefined;
    try {
      if (!clipboard?.writeText) throw new Error('clipboard unavailable');
      await clipboard.writeText(diagnosticsCopyText(rows));
    } catch {
      logInfo({ context: 'DiagnosticsView.handleCopy', error: 'clipboard unavailable' });
      return;
    }
    setCopied(true);
    setTimeout(() => setCopied(false), COPY_FEEDBACK_MS);
  };

  return (
    <section className="rounded-xl border border-border p-4" data-testid="diagnostics-view">
      <div className="flex items-center justify-between gap-2">
        <h3 className="font-semibold">{t('diagnostics.heading')}</h3>
        <div className="flex items-center gap-2">
          {copied && (
            <span className="text-sm text-green-700" role="status" data-testid="diagnostics-copied">
              <CheckIcon className="me-1 inline h-4 w-4" aria-hidden="true" />
              {t('diagnostics.copiedFeedback')}
            </span>
          )}
          <Button variant="outline" size="sm" onClick={() => void copy()} aria-label={t('diagnostics.copyAriaLabel')} data-testid="diagnostics-copy">
            <CopyIcon className="h-4 w-4" aria-hidden="true" />
          </Button>
        </div>
      </div>
      <dl className="mt-3 grid grid-cols-1 gap-x-4 gap-y-1 text-sm sm:grid-cols-[minmax(0,1fr)_minmax(0,1.4fr)]">
        {rows.map((r) => (
          <div key={r.key} className="contents" data-testid="diagnostics-row" data-key={r.key}>
            <dt className="text-muted-foreground">{r.label}</dt>
            <dd className={`break-all font-mono ${r.amber ? 'text-amber-700' : ''}`} dir="ltr">
              {r.shown}
            </dd>
          </div>
        ))}
      </dl>
    </section>
  );
}
