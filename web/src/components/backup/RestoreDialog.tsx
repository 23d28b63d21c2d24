/**
 * The restore dialog: restore a backup from the catalog (pre-migration backups, safety snapshots
 * and backups to destinations). Each selected entry's file is checked against the digest recorded
 * when it was written; a file that changed cannot be selected. Before anything of the backup is
 * applied, the current data is written to a safety snapshot "safety-<ms>.morvidbk" and
 * catalogued, so the restore itself can be undone. A restore opened while a schema migration is
 * pending (the migration screen's restore links) waits for the migration: it runs first, behind
 * the snapshot, so the restored records are never undone by a later migration run.
 */

import { useEffect, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { useNumberLocale } from '../../i18n/hooks';
import { listCatalogEntries, type BackupCatalogEntry } from '../../lib/backup/catalog';
import { errorCode } from '../../lib/backup/errors';
import { runAuditRetention } from '../../lib/audit/retention';
import { sha256OfFile } from '../../lib/backup/folders';
import { isEmptyPasswordVintage, resolveRestoreKey } from '../../lib/backup/keys';
import { acquireBackupOperation, lockedErrorKey, releaseBackupOperation } from '../../lib/backup/operationSlot';
import { readBackupPrefixNative } from '../../lib/backup/reader';
import { collectionsNeedingMigration, migrateBeforeRestore } from '../../lib/migration/migrationRun';
import { pruneSafetySnapshots, writeSafetySnapshot } from '../../lib/restore/safetySnapshot';
import { getClinicId } from '../../lib/identity/clinicId';
import { sessionDbPassword, verifySessionPassword } from '../../lib/keys/resolve';
import { logInfo, logWarn } from '../../lib/log';
import { RESTORE_MARKER_UNAVAILABLE } from '../../lib/restore/marker';
import { useRestoreReport } from '../../lib/restore/report';
import { parseBackupFileNative, resolveRestoreMode } from '../../lib/restore/restore';
import { useDatabase } from '../../lib/dbContext';
import { Button } from '../common/Button';
import { Modal } from '../patients/Modal';
import { backupDateMedium, backupDateShortTime, backupFacts } from './backupDates';
import { RestoreReportView } from './RestoreReport';

export type EntryStatus = 'ok' | 'failed' | 'web-only';

export interface RestoreDialogProps {
  open: boolean;
  onClose: () => void;
  preSelectedEntry?: BackupCatalogEntry;
  caller: 'modal' | 'settings';
  clinicPassword?: string;
  userId?: string;
  clinicId?: string;
}

function log(action: string, fields: Record<string, unknown> = {}): void {
  logInfo({ context: 'restore', action, ...fields });
}

class DialogError extends Error {
  constructor(
    readonly key: string,
    readonly params: Record<string, string> = {},
  ) {
    super(key);
  }
}

const Spinner = () => <span className="inline-block h-4 w-4 animate-spin rounded-full border-2 border-current border-t-transparent" />;

export function RestoreDialog({ open, onClose, preSelectedEntry, caller, clinicPassword, userId, clinicId }: RestoreDialogProps) {
  const { t } = useTranslation();
  const locale = useNumberLocale();
  const { db } = useDatabase();
  const { report, startReport, resetReport } = useRestoreReport(db);
  const [entries, setEntries] = useState<BackupCatalogEntry[]>([]);
  const [status, setStatus] = useState<Record<string, EntryStatus>>({});
  const [selectedId, setSelectedId] = useState<string | null>(null);
  const [showOlder, setShowOlder] = useState(false);
  const [running, setRunning] = useState(false);
  const [phase, setPhase] = useState<'snapshot' | 'migrate' | 'restore'>('snapshot');
  const [percent, setPercent] = useState(0);
  const [error, setError] = useState<string | null>(null);
  const [typed, setTyped] = useState('');
  const [cancelling, setCancelling] = useState(false);
  const abort = useRef<AbortController | null>(null);

  useEffect(() => {
    if (!open) {
      setEntries([]);
      setStatus({});
      setSelectedId(null);
      setError(null);
      setTyped('');
      return;
    }
    let live = true;
    listCatalogEntries().then(
      (list) => {
        if (!live) return;
        const initial: Record<string, EntryStatus> = {};
        for (const e of list) if (!e.path) initial[e.id] = 'web-only';
        setEntries(list);
        setStatus(initial);
        const wanted = preSelectedEntry && list.find((e) => e.id === preSelectedEntry.id);
        setSelectedId((wanted ?? list.find((e) => initial[e.id] !== 'failed'))?.id ?? null);
      },
      () => logWarn({ context: 'restore', action: 'catalog-load-failed' }),
    );
    return () => {
      live = false;
    };
  }, [open, preSelectedEntry]);

  const selected = entries.find((e) => e.id === selectedId) ?? null;

  // The integrity check of the selected entry; a failed one passes the selection to the next older intact entry.
  useEffect(() => {
    if (!selected || !selected.path || status[selected.id]) return;
    let live = true;
    const entry = selected;
    sha256OfFile(entry.path).then(
      (computed) => {
        if (!live) return;
        if (computed === entry.sha256) {
          setStatus((s) => ({ ...s, [entry.id]: 'ok' }));
          return;
        }
        console.warn(`Backup integrity check failed for entry ${entry.id}. Stored SHA: ${entry.sha256}, computed: ${computed}`, { context: 'restore' });
        log('integrity-failed', { id: entry.id });
        fail(entry);
      },
      () => {
        if (!live) return;
        console.warn(`Could not read backup file for integrity check: ${entry.id} at ${entry.path}`, { context: 'restore' });
        log('integrity-read-error', { id: entry.id });
        fail(entry);
      },
    );
    return () => {
      live = false;
    };
    function fail(entry: BackupCatalogEntry) {
      setStatus((s) => {
        const next = { ...s, [entry.id]: 'failed' as const };
        const index = entries.indexOf(entry);
        const older = entries.slice(index + 1).find((e) => e.path && next[e.id] !== 'failed');
        setSelectedId(older?.id ?? null);
        return next;
      });
    }
  }, [selected, status, entries]);

  const password = caller === 'modal' ? (clinicPassword ?? '') : typed;
  const selectedStatus = selected ? status[selected.id] : undefined;
  const canRestore = !running && !!selected && selectedStatus !== 'failed' && selectedStatus !== 'web-only' && password !== '';

  const restore = async () => {
    if (!selected || !db) return;
    if (!acquireBackupOperation('restore')) {
      setError(t(lockedErrorKey()));
      return;
    }
    const controller = new AbortController();
    abort.current = controller;
    setRunning(true);
    setError(null);
    const audit = { userId: userId ?? 'bootstrap', clinicId: clinicId ?? getClinicId() };
    if (!userId || !clinicId) log('audit-ids-missing-using-fallback');
    try {
      if (!selected.path) {
        log('no-path-no-resolved-key', { id: selected.id });
        throw new DialogError('backup.decryptionFailed');
      }
      const digest = await sha256OfFile(selected.path);
      const prefix = await readBackupPrefixNative(selected.path);
      if (digest !== selected.sha256) {
        log('sha-mismatch-on-apply', { id: selected.id });
        throw new DialogError('backup.decryptionFailed');
      }
      const authorised = await verifySessionPassword(password, {
        onMissingKeyHash: async () => { const via = (await resolveRestoreKey(prefix, password)).via; return via === 'typed' || via === 'clinic-password'; },
      });
      if (!authorised) {
        log('not-authorised', { id: selected.id });
        throw new DialogError('backup.error.notAuthorised');
      }
      const resolved = await resolveRestoreKey(prefix, password);
      if (resolved.refused === 'no-verifiable-frames') throw new DialogError('backup.error.noVerifiableFrames');
      if (!resolved.key) {
        log('key-unresolved-before-safety-snapshot', { attempts: resolved.attempts });
        if (await isEmptyPasswordVintage(prefix)) throw new DialogError('backup.error.emptyPasswordVintage');
        throw new DialogError('backup.error.keyUnresolved', { tried: resolved.attempts.map((a) => a.via).join(', ') || 'none' });
      }
      // Rows older than a year go to the archive first, so the snapshot holds what a restore leaves.
      await runAuditRetention(db);
      setPhase('snapshot');
      setPercent(0);
      // Encrypted with the session's password: its header's derivation opens it anywhere with the clinic password.
      const snapshot = await writeSafetySnapshot(db, sessionDbPassword.getValue() ?? resolved.key, setPercent, selected.migrationContext);
      if (controller.signal.aborted) {
        log('cancelled-before-restore', { id: selected.id });
        setError(t('restoreFile.cancelled'));
        return;
      }
      // A migration still pending would undo the restore when it runs: it runs first.
      const pending = await collectionsNeedingMigration(db);
      if (pending.length > 0) {
        setPhase('migrate');
        setPercent(0);
        await migrateBeforeRestore(db, pending, snapshot, setPercent);
      }
      const { mode } = await resolveRestoreMode();
      log('mode-resolved', { mode });
      setPhase('restore');
      setPercent(0);
      const result = await parseBackupFileNative(selected.path, resolved.key, db, mode, audit.userId, audit.clinicId, (p) => setPercent(Math.round((p.current / Math.max(1, p.total)) * 100)), controller.signal);
      if (result.aborted) {
        log('cancelled', { id: selected.id, result });
        setError(t(result.restored + result.updated + result.failed > 0 ? 'restoreFile.cancelledPartly' : 'restoreFile.cancelled'));
        return;
      }
      if (result.failed > 0) {
        console.error('[Morvid]', { context: 'restore', action: 'partial-failure', id: selected.id, ...result });
        setError(t('backup.restorePartialFailure', { failed: result.failed }));
        return;
      }
      log('complete', { id: selected.id, result });
      await pruneSafetySnapshots();
      if (caller === 'modal') window.location.reload();
      else startReport({ ...result, mode });
    } catch (err) {
      const code = err instanceof DialogError ? err.key : errorCode(err);
      log('failed', { error: code });
      if (err instanceof DialogError) setError(t(err.key, err.params));
      else if (code === 'backup.legacyNoHlc' || code === RESTORE_MARKER_UNAVAILABLE || code === 'backup.safetySnapshotShaMissing') setError(t(code));
      else if (code === 'backup.decryptionFailed' || code === 'backup.corruptFrame') setError(t('backup.decryptionFailed'));
      else setError(t('backup.error.restoreFailed'));
    } finally {
      releaseBackupOperation('restore');
      setRunning(false);
      setCancelling(false);
      abort.current = null;
    }
  };

  const closeReport = () => {
    const past = report && report.stage !== 'syncing';
    resetReport();
    onClose();
    if (past) window.location.reload();
  };

  const cancel = () => {
    if (running) {
      abort.current?.abort();
      setCancelling(true);
    } else onClose();
  };

  const statusText = (id: string) =>
    status[id] === 'failed' ? t('databaseHistory.statusFailed') : status[id] === 'web-only' ? t('databaseHistory.statusWebOnly') : t('databaseHistory.statusVerified');
  const failedEntries = entries.filter((e) => status[e.id] === 'failed');

  return (
    <Modal open={open} onOpenChange={(o) => !o && !running && (report ? closeReport() : onClose())} title={t('restoreDialog.heading')} testId="restore-catalog-dialog">
      {report ? (
        <>
          <RestoreReportView report={report} />
          <div className="mt-4 flex justify-end">
            <Button variant="outline" onClick={closeReport}>
              {t('actions.cancel')}
            </Button>
          </div>
        </>
      ) : (
        <div className="space-y-3 text-sm">
          {selected && (
            <div data-testid="restore-selected-entry" data-status={status[selected.id] ?? 'checking'}>
              <p className="font-medium">
                {backupDateShortTime(selected.createdAt, locale)} · {statusText(selected.id)}
              </p>
              <p className="text-muted-foreground">
                {backupFacts(t, selected, locale)}
              </p>
              <p className="mt-2">{t('restoreDialog.consequence', { date: backupDateMedium(selected.createdAt, locale) })}</p>
            </div>
          )}
          {error && (
            <p role="alert" className="rounded-md border border-destructive/40 bg-destructive/5 p-3 text-destructive" data-testid="restore-dialog-error">
              {error}
            </p>
          )}
          {failedEntries.map((e) => (
            <p key={e.id} className="text-destructive" data-testid="restore-failed-entry">
              {backupDateShortTime(e.createdAt, locale)} · {t('databaseHistory.statusFailed')}
            </p>
          ))}
          {entries.length > 1 && (
            <div>
              <Button variant="ghost" size="sm" onClick={() => setShowOlder((v) => !v)} data-testid="restore-toggle-older">
                {t(showOlder ? 'restoreDialog.hideOlder' : 'restoreDialog.showOlder')}
              </Button>
              {showOlder && (
                <ul className="mt-2 space-y-1">
                  {entries.map((e) => (
                    <li key={e.id} className="flex items-center justify-between gap-2" data-testid="restore-entry">
                      <span>
                        {backupDateShortTime(e.createdAt, locale)} · {statusText(e.id)}
                      </span>
                      <Button size="sm" variant="outline" disabled={running || status[e.id] === 'failed' || status[e.id] === 'web-only'} onClick={() => setSelectedId(e.id)}>
                        {t('restoreDialog.selectLabel')}
                      </Button>
                    </li>
                  ))}
                </ul>
              )}
            </div>
          )}
          {caller === 'settings' && (
            <label className="block">
              <span className="font-medium">{t('restoreDialog.passwordLabel')}</span>
              <input
                type="password"
                className="mt-1 w-full rounded-md border border-border px-3 py-2"
                placeholder={t('db.passwordPlaceholder')}
                value={typed}
                disabled={running}
                onChange={(e) => setTyped(e.target.value)}
                data-testid="restore-password"
              />
              <span className="text-muted-foreground">{t('restoreDialog.passwordHelper')}</span>
            </label>
          )}
          <div className="flex justify-end gap-2">
            <Button variant="outline" onClick={cancel} disabled={running && cancelling}>
              {cancelling && <Spinner />}
              {cancelling ? t('import.progress.cancelling') : t('actions.cancel')}
            </Button>
            <Button onClick={() => void restore()} disabled={!canRestore} data-testid="restore-dialog-restore">
              {running && <Spinner />}
              {running
                ? `${t(phase === 'snapshot' ? 'migration.backupInProgress' : phase === 'migrate' ? 'restoreFile.waitingForMigration' : 'restoreDialog.restoring')}${percent > 0 ? ` ${percent}%` : ''}`
                : t('restoreDialog.restore')}
            </Button>
          </div>
        </div>
      )}
    </Modal>
  );
}
