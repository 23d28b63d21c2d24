/**
 * The migration dialog: takes over the window while collections need their schema migration.
 * Pre-flight (count, estimate, consent), then the verified pre-migration backup, then the engine
 * with progress per collection and overall, pause and resume, and on a failure the error with a
 * copyable diagnostic, a retry and the way back to an earlier backup.
 */

import { useCallback, useEffect, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import type { RxCollection } from 'rxdb';
import type { Subscription } from 'rxjs';
import type { ClinicDatabase } from '../../db';
import { APP_VERSION } from '../../lib/appVersion';
import type { BackupCatalogEntry } from '../../lib/backup/catalog';
import { copyText } from '../../lib/clipboard';
import { errorMessage, logInfo } from '../../lib/log';
import { databaseErrorCode, errorReferenceUrl, migrationDiagnosticText, rawErrorMessage, safeErrorMessage } from '../../lib/migration/diagnosticText';
import { collectionNeedsMigration, type EngineEvent, type MigrationEngine } from '../../lib/migration/engine';
import { overallPercent, prepareMigration } from '../../lib/migration/migrationRun';
import { RestoreDialog } from '../backup/RestoreDialog';
import { CLOSED_DATABASE, DatabaseContext } from '../../lib/dbContext';
import { Button } from '../common/Button';
import { MigrationRows, ProgressBar, type MigrationRow } from './MigrationRows';
import { PreflightPanel } from './PreflightPanel';

export interface MigrationDialogProps {
  db: ClinicDatabase;
  collections: { name: string }[];
  clinicPassword: string;
  onComplete: () => void;
}

export type MigrationPhase = 'pre-flight' | 'backing-up' | 'running' | 'pausing' | 'paused' | 'error' | 'done';

interface ErrorDetails {
  error: unknown;
  collection: string | null;
  raw: string | null;
}

const NO_ERROR: ErrorDetails = { error: null, collection: null, raw: null };
const COPIED_MS = 1500;

function log(action: string, fields: Record<string, unknown> = {}): void {
  logInfo({ context: 'migration', action, ...fields });
}

function freshRows(names: string[]): MigrationRow[] {
  return names.map((name) => ({ name, status: 'pending', handled: 0, total: 0, percent: 0 }));
}

export function MigrationDialog({ db, collections, clinicPassword, onComplete }: MigrationDialogProps) {
  const { t } = useTranslation();
  const names = useRef(collections.map((c) => c.name)).current;
  const [phase, setPhase] = useState<MigrationPhase>('pre-flight');
  const [rows, setRows] = useState<MigrationRow[]>(() => freshRows(names));
  const [entry, setEntry] = useState<BackupCatalogEntry | null>(null);
  const [details, setDetails] = useState<ErrorDetails>(NO_ERROR);
  const [pausedAt, setPausedAt] = useState<number | null>(null);
  const [restoreOpen, setRestoreOpen] = useState(false);
  const [copied, setCopied] = useState(false);
  const subscription = useRef<Subscription | null>(null);
  const engine = useRef<MigrationEngine | null>(null);
  const shownPercent = useRef(new Map<string, number>());
  const keptError = useRef<ErrorDetails | null>(null);
  const completed = useRef(false);

  useEffect(() => () => subscription.current?.unsubscribe(), []);

  const patchRow = useCallback((name: string, patch: Partial<MigrationRow>) => {
    setRows((current) => current.map((row) => (row.name === name ? { ...row, ...patch } : row)));
  }, []);

  const finish = useCallback(() => {
    setPhase('done');
    if (completed.current) return;
    completed.current = true;
    onComplete();
  }, [onComplete]);

  const onEvent = useCallback(
    (event: EngineEvent | null) => {
      if (!event) return;
      switch (event.type) {
        case 'run-status': {
          const percent = Math.round(event.count.percent);
          if (event.status === 'RUNNING' && shownPercent.current.get(event.collectionName) === percent) return;
          shownPercent.current.set(event.collectionName, percent);
          const status = event.status === 'DONE' ? 'done' : event.status === 'ERROR' ? 'error' : 'running';
          patchRow(event.collectionName, { status, handled: event.count.handled, total: event.count.total, percent });
          return;
        }
        case 'done':
          log('all-collections-done');
          finish();
          return;
        case 'error': {
          if (databaseErrorCode(event.error) && !keptError.current) {
            keptError.current = { error: event.error, collection: event.collectionName, raw: null };
          }
          setPhase('error');
          log('collection-error', { collection: event.collectionName, error: safeErrorMessage(event.error) });
          return;
        }
        case 'paused':
          setPhase('paused');
          setPausedAt(Date.now());
          log('paused', { collection: event.collectionName, handledDocs: event.handledDocs });
          return;
        case 'resumed':
          setPhase('running');
          log('resumed', { collection: event.collectionName });
          return;
        default:
          return;
      }
    },
    [finish, patchRow],
  );

  const run = useCallback(async () => {
    log('migration-start-clicked', { atMs: Date.now() });
    subscription.current?.unsubscribe();
    subscription.current = null;
    setRows(freshRows(names));
    shownPercent.current = new Map();
    keptError.current = null;
    setDetails(NO_ERROR);
    setEntry(null);
    setPhase('backing-up');
    try {
      const prepared = await prepareMigration(db, names, clinicPassword, (p) => {
        patchRow(p.collection, { status: 'running', handled: p.current, total: p.total, percent: p.total === 0 ? 0 : Math.round((p.current / p.total) * 100) });
      });
      setEntry(prepared.entry);
      setRows(freshRows(names));
      engine.current = prepared.engine;
      subscription.current = prepared.engine.progress$.subscribe(onEvent);
      setPhase('running');
      await prepared.engine.start();
    } catch (thrown) {
      const kept = databaseErrorCode(thrown) ? { error: thrown, collection: null, raw: null } : keptError.current;
      setDetails(kept ?? { error: null, collection: null, raw: rawErrorMessage(thrown) });
      setPhase('error');
      console.error('[Morvid]', {
        context: 'migration',
        action: 'migration-start-failed',
        error: errorMessage(thrown),
        rawType: thrown === null ? 'null' : typeof thrown,
        thrown: rawErrorMessage(thrown),
      });
    }
  }, [clinicPassword, db, names, onEvent, patchRow]);

  const retry = useCallback(async () => {
    try {
      const all = db.collections as unknown as Record<string, RxCollection | undefined>;
      const needs = await Promise.all(names.map((name) => (all[name] ? collectionNeedsMigration(all[name]) : Promise.resolve(false))));
      if (!needs.some(Boolean)) {
        log('retry-skip-already-migrated');
        finish();
        return;
      }
    } catch (err) {
      log('retry-migration-needed-check-failed', { error: errorMessage(err) });
    }
    await run();
  }, [db, finish, names, run]);

  const pause = useCallback(() => {
    setPhase('pausing');
    void engine.current?.pause();
  }, []);

  async function copyDiagnostic() {
    const all = db.collections as unknown as Record<string, RxCollection | undefined>;
    const collection = details.collection;
    const text = migrationDiagnosticText({
      error: details.error,
      collection,
      appVersion: APP_VERSION,
      schemaVersion: collection && all[collection] ? all[collection].schema.version : null,
    });
    try {
      await copyText(text);
      log('diagnostic-copied', { code: databaseErrorCode(details.error) });
      setCopied(true);
      setTimeout(() => setCopied(false), COPIED_MS);
    } catch {
      // Copying may fail silently.
    }
  }

  const overall = overallPercent(rows);
  const errorCode = databaseErrorCode(details.error);
  const failingDoc = (() => {
    const p = typeof details.error === 'object' && details.error !== null ? (details.error as { parameters?: { id?: unknown } }).parameters : undefined;
    return typeof p?.id === 'string' ? p.id : null;
  })();

  let body;
  if (phase === 'pre-flight') {
    body = <PreflightPanel db={db} names={names} onStart={() => void run()} onRestore={() => setRestoreOpen(true)} />;
  } else if (phase === 'backing-up') {
    body = (
      <div data-testid="migration-backing-up">
        <h1 className="text-xl font-semibold">{t('migration.required')}</h1>
        <p className="mt-2 text-sm" role="status">
          {t('migration.running.creatingBackup')}
        </p>
        <MigrationRows rows={rows} />
        <Button className="mt-4 w-full" disabled>
          {t('migration.running.pause')}
        </Button>
      </div>
    );
  } else if (phase === 'running' || phase === 'pausing') {
    body = (
      <div data-testid="migration-running">
        <h1 className="text-xl font-semibold">{t('migration.required')}</h1>
        {entry ? (
          <p className="mt-2 text-sm text-green-700" data-testid="migration-backup-saved">
            <span aria-hidden="true">✓ </span>
            {t('migration.running.backupSaved')}
          </p>
        ) : null}
        <MigrationRows rows={rows} />
        <div className="mt-4">
          <div className="flex justify-between text-sm font-medium">
            <span>{t('migration.overallProgress')}</span>
            <span data-testid="migration-overall">{overall}%</span>
          </div>
          <ProgressBar percent={overall} tone="running" />
        </div>
        {phase === 'running' ? (
          <Button className="mt-4 w-full" onClick={pause} data-testid="migration-pause">
            {t('migration.running.pause')}
          </Button>
        ) : (
          <Button className="mt-4 w-full" disabled data-testid="migration-pausing">
            {t('migration.pausing.status')}
          </Button>
        )}
      </div>
    );
  } else if (phase === 'paused') {
    body = (
      <div data-testid="migration-paused">
        <h1 className="text-xl font-semibold">{t('migration.paused.cleanHeading', { percent: `${overall}%` })}</h1>
        <p className="mt-2 text-sm text-muted-foreground">{t('migration.paused.cleanSubtext')}</p>
        <MigrationRows rows={rows} />
        {pausedAt ? (
          <p className="mt-2 text-xs text-muted-foreground">
            {new Intl.DateTimeFormat('ar-SY', { dateStyle: 'medium', timeStyle: 'short' }).format(pausedAt)}
          </p>
        ) : null}
        <Button className="mt-4 w-full" onClick={() => engine.current?.resume()} data-testid="migration-resume">
          {t('migration.paused.resume')}
        </Button>
        <Button variant="outline" className="mt-2 w-full" onClick={() => setRestoreOpen(true)}>
          {t('migration.paused.cancelRestore')}
        </Button>
      </div>
    );
  } else if (phase === 'error') {
    body = (
      <div data-testid="migration-error">
        <p className="rounded-md bg-destructive/10 p-3 font-medium text-destructive" role="alert">
          {t('migration.error.banner')}
        </p>
        {!details.error && details.raw ? (
          <div dir="ltr" className="mt-3 rounded-md border border-border p-3 text-start font-mono text-xs" data-testid="migration-raw-error">
            <p className="font-semibold">raw error:</p>
            <p className="mt-1 break-all">{details.raw}</p>
          </div>
        ) : null}
        {details.error ? (
          <dl className="mt-3 space-y-1 text-sm" data-testid="migration-error-details">
            <div className="flex flex-wrap gap-2">
              <dt className="font-medium">{t('migration.errorCode')}</dt>
              <dd dir="ltr">{errorCode}</dd>
            </div>
            <div className="flex flex-wrap gap-2">
              <dt className="font-medium">{t('migration.errorMessage')}</dt>
              <dd dir="ltr" className="break-all">{safeErrorMessage(details.error)}</dd>
            </div>
            <div className="flex flex-wrap gap-2">
              <dt className="font-medium">{t('migration.failingCollection')}</dt>
              <dd dir="ltr">{details.collection ?? '—'}</dd>
            </div>
            {failingDoc ? (
              <div className="flex flex-wrap gap-2">
                <dt className="font-medium">{t('migration.failingDoc')}</dt>
                <dd dir="ltr">{failingDoc}</dd>
              </div>
            ) : null}
            {errorCode ? (
              <a className="text-primary underline" href={errorReferenceUrl(errorCode)} target="_blank" rel="noreferrer noopener">
                {t('migration.errorReferenceLink')}
              </a>
            ) : null}
          </dl>
        ) : null}
        <div className="mt-4 grid gap-2">
          <Button variant="outline" onClick={() => void copyDiagnostic()} data-testid="migration-copy">
            {copied ? t('migration.diagnosticCopied') : t('migration.copyDiagnostic')}
          </Button>
          <Button onClick={() => void retry()} data-testid="migration-retry">
            {t('migration.retry')}
          </Button>
          <Button variant="outline" onClick={() => setRestoreOpen(true)}>
            {t('migration.error.restorePrevious')}
          </Button>
        </div>
      </div>
    );
  } else {
    body = (
      <div className="flex items-center gap-2" data-testid="migration-done" role="status">
        <span className="text-2xl text-green-600" aria-hidden="true">
          ✓
        </span>
        <p className="font-medium">{t('migration.done.status')}</p>
      </div>
    );
  }

  return (
    <div className="fixed inset-0 z-50 flex items-center justify-center overflow-y-auto bg-black/60 p-4" data-testid="migration-dialog" data-phase={phase}>
      <div role="dialog" aria-modal="true" className="w-full max-w-lg rounded-xl border border-border bg-background p-6 shadow-lg">
        {body}
      </div>
      {restoreOpen ? (
        <DatabaseContext.Provider value={{ ...CLOSED_DATABASE, db }}>
          <RestoreDialog open={restoreOpen} onClose={() => setRestoreOpen(false)} caller="modal" clinicPassword={clinicPassword} />
        </DatabaseContext.Provider>
      ) : null}
    </div>
  );
}
