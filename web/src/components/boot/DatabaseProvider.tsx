/**
 * The database provider at the root of the page: at every start it decides which start-up screen
 * the user sees (first launch, unlock, orphan recovery, recovery key, migration, errors), turns the
 * typed password into an open clinic database, runs the steps every open needs, and renders its
 * children only once the database is ready.
 */

import { useCallback, useEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import { attachWriteBlock, type ClinicDatabase } from '../../db';
import { backfillAppointmentTypes } from '../../lib/appointments/defaultTypes';
import { ensureAuditRetentionWatcherStarted } from '../../lib/audit/retention';
import { loadBootstrapOnce } from '../../lib/boot/loadBootstrap';
import { checkPendingMigration, deleteMarker } from '../../lib/boot/migrationCheck';
import {
  createClinic,
  isWrongPasswordFailure,
  recoverOrphanedDatabase,
  resetPasswordWithRecoveryKey,
  unlockReturning,
} from '../../lib/boot/openSequence';
import { runSmokeTest, startReclaimWatcher } from '../../lib/boot/smokeTest';
import { backfillDedupKeyHashes, deriveDedupHmacKey } from '../../lib/dedup';
import { startupSettled, yieldToScreens } from '../../lib/boot/startupIdle';
import { isDesktopShell } from '../../lib/desktop';
import { ClinicIdRuntimeError, getClinicId } from '../../lib/identity/clinicId';
import { clinicDbExists, readBootstrapRecord, type BootstrapRecord } from '../../lib/keys/bootstrapStore';
import { isBlankPassword, MIN_PASSWORD_LENGTH } from '../../lib/keys/keyMaterial';
import { isDevicePasswordMode, sessionDbPassword, verifySessionPassword } from '../../lib/keys/resolve';
import { errorMessage, logInfo } from '../../lib/log';
import { attemptPassword, waitSeconds, type PasswordAttempt } from '../../lib/session/passwordBackoff';
import { promoteThisDevice, resumeSyncAtLaunch, stopJoinerRetry } from '../../lib/sync/resume';
import { MigrationDialog } from '../migration/MigrationDialog';
import { JoinClinicScreen } from '../pairing/JoinClinicFlow';
import { openJoinedDatabase, startJoinerSync } from '../../lib/pairing/joinCompletion';
import type { JoinResult } from '../../lib/pairing/joinForm';
import { DatabaseDiagnosticScreen } from '../recovery/DatabaseDiagnosticScreen';
import { RecoveryKeyEntryScreen } from '../recovery/RecoveryKeyEntryScreen';
import { RecoveryKeyScreen } from '../recovery/RecoveryKeyScreen';
import type { FormError } from './BootCard';
import { BootError, BootInitializing } from './BootStatus';
import { CLOSED_DATABASE, DatabaseContext, useDatabase, type BackfillProgress, type DatabaseContextValue } from '../../lib/dbContext';
import { FirstLaunchFork, type HubRecord } from './FirstLaunchFork';
import { OrphanForm } from './OrphanForm';
import { PasswordForm } from './PasswordForm';
import { RestoreClinicScreen } from './RestoreClinicScreen';
import { reminderSourceFromDb } from './reminderSourceFromDb';

export { DatabaseContext, useDatabase, type DatabaseContextValue };

export const BOOT_WATCHDOG_MS = 15_000;

type AfterOpen = (db: ClinicDatabase) => Promise<void>;

interface SmokeFailure {
  queryName: string;
  error: unknown;
}

interface MigrationState {
  collections: { name: string }[];
  markerVersion: string | null;
}

// The write block goes on once per database, whichever finishing path reaches it first.
const writeBlocked = new WeakSet<ClinicDatabase>();

/** The password rules of every form: at least 8 characters, and not blank. */
function passwordRuleError(password: string): string | null {
  if (password.length < MIN_PASSWORD_LENGTH) return 'db.passwordTooShort';
  if (isBlankPassword(password)) return 'db.passwordBlank';
  return null;
}

/** A check of the typed clinic password under the back-off: a wrong password answers null. */
function checkedPassword<T>(open: () => Promise<T>): Promise<PasswordAttempt<T>> {
  return attemptPassword(async () => {
    try {
      return await open();
    } catch (err) {
      if (isWrongPasswordFailure(err)) return null;
      throw err;
    }
  });
}

/** The error line of a refused attempt: the wait, or the attempt's own text. */
function refusedAttemptError(attempt: PasswordAttempt<unknown>, wrongText: string): FormError | null {
  if (attempt.outcome === 'wait') return { key: 'db.passwordWait', values: { seconds: waitSeconds(attempt.waitMs) } };
  if (attempt.outcome === 'wrong') return wrongText;
  return null;
}

function creationErrorText(err: unknown): string {
  if (err instanceof ClinicIdRuntimeError) {
    return err.code === 'CLINIC_CREATION_REQUIRES_DESKTOP' ? 'db.clinicCreationRequiresDesktop' : 'db.clinicIdGenerationFailed';
  }
  return (err instanceof Error && err.message) || 'db.initFailed';
}

export function DatabaseProvider({ children }: { children?: ReactNode }) {
  const [db, setDb] = useState<ClinicDatabase | null>(null);
  const [isReady, setReady] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [typedPassword, setTypedPassword] = useState('');
  const [passwordError, setPasswordError] = useState<FormError | null>(null);
  const [isFirstRun, setFirstRun] = useState<boolean | null>(null);
  const [orphaned, setOrphaned] = useState(false);
  const [orphanError, setOrphanError] = useState<FormError | null>(null);
  const [recoveryMode, setRecoveryMode] = useState(false);
  const [record, setRecord] = useState<BootstrapRecord | null>(null);
  const [newRecoveryKey, setNewRecoveryKey] = useState<string | null>(null);
  const [migration, setMigration] = useState<MigrationState | null>(null);
  const [smokeFailure, setSmokeFailure] = useState<SmokeFailure | null>(null);
  const [choice, setChoice] = useState<'new' | 'join' | 'restore' | null>(null);
  const [preselectedHub, setPreselectedHub] = useState<HubRecord | undefined>(undefined);
  const [backfillComplete, setBackfillComplete] = useState(false);
  const [backfillProgress, setBackfillProgress] = useState<BackfillProgress | null>(null);
  const [dedupHmacKey, setDedupHmacKey] = useState<CryptoKey | null>(null);
  const [hubStartPending, setHubStartPending] = useState(false);
  // A retry after a failed join shows a fresh join flow.
  const [joinAttempt, setJoinAttempt] = useState(0);
  const bootFailed = useRef(false);

  // Boot step: once per mount, under a watchdog whose firing drops the step's late results.
  useEffect(() => {
    let live = true;
    let timedOut = false;
    const watchdog = setTimeout(() => {
      timedOut = true;
      bootFailed.current = true;
      setError('db.loadingTimeout');
      logInfo({ context: 'bootstrap', action: 'timeout', seconds: BOOT_WATCHDOG_MS / 1000 });
    }, BOOT_WATCHDOG_MS);
    const current = () => live && !timedOut;
    (async () => {
      try {
        const { setupDone, data } = await loadBootstrapOnce();
        if (!current()) return;
        logInfo({
          context: 'bootstrap',
          action: 'startup-check',
          setupDone,
          hasBootstrap: data !== null,
          kdVersion: data?.kdVersion,
          hasSalt: Boolean(data?.salt),
          saltLength: data?.salt?.length ?? 0,
        });
        if (!setupDone) {
          const hasClinicDb = await clinicDbExists();
          if (!current()) return;
          logInfo({ context: 'bootstrap', action: 'orphan-check', hasClinicDb });
          if (hasClinicDb) {
            clearTimeout(watchdog);
            setOrphaned(true);
            logInfo({ context: 'bootstrap', action: 'orphaned-db-detected' });
            return;
          }
        }
        setFirstRun(!setupDone);
        if (setupDone) setRecord(data);
      } catch (err) {
        if (!current()) return;
        bootFailed.current = true;
        logInfo({ context: 'bootstrap', action: 'init-error', error: errorMessage(err) });
        setError((err instanceof Error && err.message) || 'db.initFailed');
      } finally {
        clearTimeout(watchdog);
      }
    })();
    return () => {
      live = false;
      clearTimeout(watchdog);
    };
  }, []);

  useEffect(() => () => stopJoinerRetry(), []);

  const completeDatabaseOpen = useCallback(async (opened: ClinicDatabase, afterOpen?: AfterOpen): Promise<void> => {
    const need = await checkPendingMigration(opened);
    if (need) {
      setMigration(need);
      setDb(opened);
      return;
    }
    const smoke = await runSmokeTest(opened);
    if (!smoke.ok) {
      logInfo({ context: 'boot', action: 'smokeTestFailed', queryName: smoke.queryName, code: smoke.code });
      setDb(opened);
      setSmokeFailure({ queryName: smoke.queryName, error: smoke.error });
      return;
    }
    if (!writeBlocked.has(opened)) {
      writeBlocked.add(opened);
      attachWriteBlock(opened);
    }
    logInfo({ context: 'DatabaseProvider', action: 'version-mismatch-middleware-attached' });
    setDb(opened);
    setReady(true);
    ensureAuditRetentionWatcherStarted(opened);
    if (afterOpen) await afterOpen(opened);
    startReclaimWatcher(opened, getClinicId());
    backfillAppointmentTypes(opened, getClinicId()).catch((err: unknown) =>
      console.warn('[Morvid]', { context: 'appointment-types', action: 'backfill-failed', error: errorMessage(err) }),
    );
  }, []);

  const resumeHubOrReconnect = useCallback<AfterOpen>(async (opened) => {
    try {
      await resumeSyncAtLaunch(opened, getClinicId());
    } catch (err) {
      logInfo({ context: 'DatabaseProvider', action: 'launch-host-resume-failed', error: errorMessage(err) });
    }
  }, []);

  const initDb = useCallback(
    async (typed: string) => {
      if (busy || isFirstRun === null) return;
      setError(null);
      setPasswordError(null);
      setTypedPassword(typed);
      const rule = passwordRuleError(typed);
      if (rule) {
        setPasswordError(rule);
        return;
      }
      setBusy(true);
      try {
        if (isFirstRun) {
          try {
            // A retried creation meets the stored key hash: a wrong password counts as an attempt.
            const attempt = await checkedPassword(() => createClinic(typed, clinicDbExists));
            const refused = refusedAttemptError(attempt, 'db.invalidPassword');
            if (refused || attempt.outcome !== 'ok') {
              setPasswordError(refused);
              return;
            }
            const created = attempt.value;
            setHubStartPending(true);
            setDb(created.db);
            if (created.recoveryKey) setNewRecoveryKey(created.recoveryKey);
            else setReady(true);
          } catch (err) {
            console.error('[Morvid] Database init error:', err);
            setError(creationErrorText(err));
          }
          return;
        }
        if (!record) {
          setPasswordError('db.initFailed');
          return;
        }
        try {
          const attempt = await checkedPassword(() => unlockReturning(record, typed));
          const refused = refusedAttemptError(attempt, 'db.invalidPassword');
          if (refused || attempt.outcome !== 'ok') {
            setPasswordError(refused);
            return;
          }
          setRecord(await readBootstrapRecord());
          await completeDatabaseOpen(attempt.value, resumeHubOrReconnect);
        } catch (err) {
          console.error('[Morvid] Database init error:', err);
          setError((err instanceof Error && err.message) || 'db.initFailed');
        }
      } finally {
        setBusy(false);
      }
    },
    [busy, isFirstRun, record, completeDatabaseOpen, resumeHubOrReconnect],
  );

  // The first launch's join: the handed-over password kept under the device password, the database
  // opened and finished like any other open, then replication with the hub of the pairing.
  const completeJoin = useCallback(
    async (result: JoinResult) => {
      setBusy(true);
      setError(null);
      try {
        const opened = await openJoinedDatabase(result);
        setRecord(await readBootstrapRecord());
        await completeDatabaseOpen(opened, (d) => startJoinerSync(d, result));
        logInfo({ context: 'join-complete', action: 'joiner-db-opened' });
      } catch (err) {
        console.error('[Morvid] Join complete error:', err);
        setJoinAttempt((n) => n + 1);
        setError(err instanceof Error ? err.message : 'db.initFailed');
      } finally {
        setBusy(false);
      }
    },
    [completeDatabaseOpen],
  );

  const recoverOrphan = useCallback(
    async (typed: string) => {
      if (busy) return;
      setOrphanError(null);
      const rule = passwordRuleError(typed);
      if (rule) {
        setOrphanError(rule);
        return;
      }
      setBusy(true);
      try {
        const attempt = await checkedPassword(() => recoverOrphanedDatabase(typed));
        if (attempt.outcome !== 'ok') {
          if (attempt.outcome === 'wrong') logInfo({ context: 'orphaned-recovery', action: 'pbkdf2-clinic-no-salt' });
          setOrphanError(refusedAttemptError(attempt, 'db.orphanedPbkdf2Error'));
          return;
        }
        const recovered = attempt.value;
        setRecord(await readBootstrapRecord());
        setDb(recovered.db);
        if (recovered.recoveryKey) setNewRecoveryKey(recovered.recoveryKey);
        else setReady(true);
        setOrphaned(false);
        setTypedPassword('');
      } catch (err) {
        console.error('[Morvid] Orphaned recovery error:', err);
        setOrphanError((err instanceof Error && err.message) || 'db.initFailed');
      } finally {
        setBusy(false);
      }
    },
    [busy],
  );

  const resetWithRecoveryKey = useCallback(
    async (key: string, newPassword: string) => {
      setBusy(true);
      setError(null);
      setRecoveryMode(false);
      try {
        const opened = await resetPasswordWithRecoveryKey(key, newPassword);
        setRecord(await readBootstrapRecord());
        await completeDatabaseOpen(opened);
        logInfo({ context: 'recovery', action: 'password-reset-complete' });
      } catch (err) {
        console.error('[Morvid] Recovery error:', err);
        setError((err instanceof Error && err.message) || 'db.initFailed');
      } finally {
        setBusy(false);
      }
    },
    [completeDatabaseOpen],
  );

  const retry = useCallback(() => {
    // After a watchdog error or a failed boot step no form was ever chosen: start the page again.
    if (bootFailed.current) {
      window.location.reload();
      return;
    }
    setError(null);
    setTypedPassword('');
    setRecoveryMode(false);
  }, []);

  // A new clinic starts its hub once the provider is ready.
  useEffect(() => {
    if (!isReady || !db || !hubStartPending) return;
    setHubStartPending(false);
    if (!isDesktopShell()) return;
    const clinicId = getClinicId();
    promoteThisDevice(db, clinicId).then(
      (outcome) => {
        const action =
          outcome === 'no-clinic-key'
            ? 'first-run-host-refused-no-clinic-key'
            : outcome === 'left-clinic'
              ? 'first-run-host-refused-left-clinic'
              : 'first-run-host-started';
        logInfo({ context: 'DatabaseProvider', action, outcome, clinicId });
      },
      (err: unknown) => logInfo({ context: 'DatabaseProvider', action: 'first-run-host-start-failed', error: errorMessage(err) }),
    );
  }, [isReady, db, hubStartPending]);

  // The duplicate-index back-fill, whenever the provider is ready with a database.
  useEffect(() => {
    if (!isReady || !db) return;
    let live = true;
    const password = sessionDbPassword.getValue();
    if (isBlankPassword(password)) {
      logInfo({ context: 'dedup-backfill', action: 'skip-no-password' });
      setBackfillComplete(true);
      return;
    }
    (async () => {
      try {
        const key = await deriveDedupHmacKey(password as string);
        if (!live) return;
        setDedupHmacKey(key);
        // A whole-collection pass: after the first screen's reads, and pausing between batches.
        await startupSettled();
        if (!live) return;
        await backfillDedupKeyHashes(
          db.patients,
          key,
          (done, total) => {
            if (live) setBackfillProgress({ done, total });
          },
          undefined,
          () => yieldToScreens(),
        );
        if (!live) return;
        setBackfillComplete(true);
        logInfo({ context: 'dedup-backfill', action: 'complete' });
      } catch (err) {
        if (!live) return;
        logInfo({ context: 'dedup-backfill', action: 'error', error: errorMessage(err) });
        setBackfillComplete(true);
      }
    })();
    return () => {
      live = false;
    };
  }, [isReady, db]);

  const joinedDevice = isDevicePasswordMode(record);
  const value = useMemo<DatabaseContextValue>(
    () => ({
      ...CLOSED_DATABASE,
      db,
      isReady,
      error,
      backfillComplete,
      backfillProgress,
      dedupHmacKey,
      joinedDevice,
      joinedClinic: record?.joinedDevice === true,
      verifySessionPassword,
      isOpen: db !== null && isReady,
      clinicId: db ? getClinicId() : null,
      reminderSource: db ? reminderSourceFromDb(db) : null,
    }),
    [db, isReady, error, backfillComplete, backfillProgress, dedupHmacKey, joinedDevice, record],
  );

  // Screens, first match wins.
  if (newRecoveryKey && db) {
    return (
      <RecoveryKeyScreen
        recoveryKey={newRecoveryKey}
        onConfirm={() => {
          setNewRecoveryKey(null);
          setReady(true);
        }}
      />
    );
  }
  if (migration && db && !isReady) {
    if (!typedPassword) return <BootError message="db.migrationPasswordEmpty" onRetry={retry} />;
    return (
      <MigrationDialog
        db={db}
        collections={migration.collections}
        clinicPassword={typedPassword}
        onComplete={() => {
          if (migration.markerVersion) void deleteMarker(migration.markerVersion);
          setMigration(null);
          // The rest of the open (smoke test, write block, hub) runs on the migrated database.
          setBusy(true);
          completeDatabaseOpen(db, resumeHubOrReconnect)
            .catch((err: unknown) => setError((err instanceof Error && err.message) || 'db.initFailed'))
            .finally(() => setBusy(false));
        }}
      />
    );
  }
  if (smokeFailure && db) return <DatabaseDiagnosticScreen db={db} error={smokeFailure.error} queryName={smokeFailure.queryName} />;
  if (isReady && db) return <DatabaseContext.Provider value={value}>{children}</DatabaseContext.Provider>;
  if (error) return <BootError message={error} onRetry={retry} />;
  if ((busy || isFirstRun === null) && !orphaned) return <BootInitializing />;
  if (orphaned) return <OrphanForm busy={busy} error={orphanError} onSubmit={(p) => void recoverOrphan(p)} />;
  if (recoveryMode && record?.recoveryKeyHash && record.recoveryKeySalt) {
    return (
      <RecoveryKeyEntryScreen
        storedRecoveryKeyHash={record.recoveryKeyHash}
        storedRecoveryKeySalt={record.recoveryKeySalt}
        onSuccess={(key, newPassword) => void resetWithRecoveryKey(key, newPassword)}
        onBack={() => setRecoveryMode(false)}
      />
    );
  }
  if (isFirstRun && choice === null) {
    return (
      <FirstLaunchFork
        onChooseNew={() => setChoice('new')}
        onChooseJoin={(hub) => {
          setPreselectedHub(hub);
          setChoice('join');
        }}
        onChooseRestore={() => setChoice('restore')}
      />
    );
  }
  if (isFirstRun && choice === 'restore') {
    // A clinic brought back from its backup: set up as that clinic, its hub started like a new one's.
    return (
      <RestoreClinicScreen
        onBack={() => setChoice(null)}
        onRestored={(restored) => {
          void readBootstrapRecord().then(setRecord);
          setFirstRun(false);
          setHubStartPending(true);
          setDb(restored.db);
          if (restored.recoveryKey) setNewRecoveryKey(restored.recoveryKey);
          else setReady(true);
        }}
      />
    );
  }
  if (isFirstRun && choice === 'join') {
    return <JoinClinicScreen key={joinAttempt} preselectedHub={preselectedHub} onJoinComplete={(r) => void completeJoin(r)} />;
  }
  return (
    <PasswordForm
      firstRun={isFirstRun === true}
      deviceMode={joinedDevice}
      busy={busy}
      error={passwordError}
      showRecoveryLink={!isFirstRun && Boolean(record?.recoveryKeyHash && record.recoveryKeySalt && record.encryptedDbPassword)}
      onSubmit={(p) => void initDb(p)}
      onUseRecoveryKey={() => setRecoveryMode(true)}
    />
  );
}
