/**
 * The update flow's state and actions: inside the desktop shell it checks for a new version at
 * most once per 24 hours, downloads the offer with progress and shows it ready; on "Restart to
 * Update" it requires a backup newer than the session's start (the backup gate), installs and
 * asks the native side to restart.
 */

import { useCallback, useEffect, useRef, useState } from 'react';
import { useDatabase } from '../dbContext';
import type { ClinicDatabase } from '../../db';
import { app, invoke, isDesktopShell, updater, type DownloadEvent, type UpdateOffer } from '../desktop';
import { runBackupGate, type GateResult } from '../backup/gate';
import { updateBackupDestination } from '../backup/destinations';
import { errorMessage, logInfo } from '../log';

export const LAST_UPDATE_CHECK_KEY = 'morvid:lastUpdateCheck';
export const DISMISSED_VERSION_KEY = 'morvid:dismissedVersion';
export const UPDATE_CHECK_INTERVAL_MS = 86_400_000;
/** Set by the application root when it mounts and at every unlock (session storage). */
const SESSION_START_KEY = 'morvid:sessionStart';

export type UpdatePhase =
  | 'idle'
  | 'available'
  | 'downloading'
  | 'ready'
  | 'backup-checking'
  | 'backup-running'
  | 'backup-failed'
  | 'installing';

export interface AutoUpdate {
  update: UpdateOffer | null;
  phase: UpdatePhase;
  progress: number | null;
  currentVersion: string;
  backupError: Error | null;
  downloadAndInstall: () => Promise<void>;
  forceBackup: () => Promise<void>;
  tryDifferentFolder: (destinationId: string) => Promise<void>;
  cancelUpdate: () => void;
  dismiss: () => void;
}

/** What the flow calls outside itself; tests give their own. */
export interface AutoUpdateDeps {
  isDesktop: () => boolean;
  getVersion: () => Promise<string>;
  check: () => Promise<UpdateOffer | null>;
  download: (offer: UpdateOffer, onEvent: (e: DownloadEvent) => void) => Promise<void>;
  install: (offer: UpdateOffer) => Promise<void>;
  restart: () => Promise<void>;
  runBackupGate: (db: ClinicDatabase, options: { sessionStartTs: number; destinationOverride?: string }) => Promise<GateResult>;
  enableDestination: (id: string) => void;
  now: () => number;
}

export const defaultAutoUpdateDeps: AutoUpdateDeps = {
  isDesktop: isDesktopShell,
  getVersion: () => app.getVersion(),
  check: () => updater.check(),
  download: (offer, onEvent) => updater.download(offer, onEvent),
  install: (offer) => updater.install(offer),
  restart: () => invoke<void>('restart_after_update'),
  runBackupGate: (db, options) => runBackupGate(db, options),
  enableDestination: (id) => {
    updateBackupDestination(id, { enabled: true });
  },
  now: () => Date.now(),
};

function readStorage(storage: Storage | undefined, key: string): string | null {
  try {
    return storage?.getItem(key) ?? null;
  } catch {
    return null;
  }
}

function writeStorage(storage: Storage | undefined, key: string, value: string): void {
  try {
    storage?.setItem(key, value);
  } catch {
    // A device without storage checks again at the next start.
  }
}

function sessionStartTs(): number {
  const value = Number(readStorage(globalThis.sessionStorage, SESSION_START_KEY));
  return Number.isFinite(value) ? value : 0;
}

/**
 * Whether a check is due: no completed check yet, the last one 24 hours ago or longer, or one
 * stored in the future (a clock that was set wrong and put right since would otherwise never be
 * due again).
 */
export function isUpdateCheckDue(now: number): boolean {
  const last = Number(readStorage(globalThis.localStorage, LAST_UPDATE_CHECK_KEY));
  return !Number.isFinite(last) || last <= 0 || last > now || now - last >= UPDATE_CHECK_INTERVAL_MS;
}

export function useAutoUpdate(deps: AutoUpdateDeps = defaultAutoUpdateDeps): AutoUpdate {
  const { db } = useDatabase();
  const [update, setUpdate] = useState<UpdateOffer | null>(null);
  const [phase, setPhase] = useState<UpdatePhase>('idle');
  const [progress, setProgress] = useState<number | null>(null);
  const [currentVersion, setCurrentVersion] = useState('');
  const [backupError, setBackupError] = useState<Error | null>(null);
  // The offer whose payload the shell holds downloaded and verified: the phase after a download,
  // and the one a refused gate or a backup returns to, is "ready", and going on installs it
  // without downloading it again.
  const [downloaded, setDownloaded] = useState<UpdateOffer | null>(null);
  const depsRef = useRef(deps);
  depsRef.current = deps;

  // 1. The check, once per mount.
  useEffect(() => {
    const d = depsRef.current;
    if (!d.isDesktop()) return;
    let active = true;
    void (async () => {
      try {
        const version = await d.getVersion();
        if (active) setCurrentVersion(version);
      } catch {
        // The version display stays empty.
      }
      if (!isUpdateCheckDue(d.now())) return;
      try {
        const offer = await d.check();
        writeStorage(globalThis.localStorage, LAST_UPDATE_CHECK_KEY, String(d.now()));
        if (!active || !offer) return;
        if (offer.version === readStorage(globalThis.localStorage, DISMISSED_VERSION_KEY)) return;
        setUpdate(offer);
        setPhase('available');
      } catch (err) {
        logInfo({ context: 'useAutoUpdate', message: 'Update check failed', err: errorMessage(err) });
      }
    })();
    return () => {
      active = false;
    };
  }, []);

  // The shell drops a payload whose install failed: the next attempt downloads it again.
  const failed = useCallback((err: unknown) => {
    logInfo({ context: 'useAutoUpdate', message: 'Download/install failed', err: errorMessage(err) });
    setDownloaded(null);
    setPhase('available');
    setProgress(null);
  }, []);

  const install = useCallback(
    async (offer: UpdateOffer) => {
      const d = depsRef.current;
      setPhase('installing');
      try {
        await d.install(offer);
        await d.restart();
      } catch (err) {
        failed(err);
      }
    },
    [failed],
  );

  /**
   * From "available": downloads the offer with progress and stops at "ready" ("Restart to
   * Update"). From "ready": the backup gate, then the install and the restart.
   */
  const downloadAndInstall = useCallback(async () => {
    const d = depsRef.current;
    if (!update || !db) return;
    if (downloaded !== update) {
      setPhase('downloading');
      setProgress(0);
      let received = 0;
      let total = 0;
      try {
        await d.download(update, (e) => {
          if (e.event === 'Started') {
            total = e.data.contentLength ?? 0;
          } else if (e.event === 'Progress') {
            received += e.data.chunkLength;
            if (total > 0) setProgress(Math.min(100, Math.round((received / total) * 100)));
          } else if (e.event === 'Finished') {
            setProgress(100);
          }
        });
      } catch (err) {
        failed(err);
        return;
      }
      setDownloaded(update);
      setPhase('ready');
      return;
    }
    try {
      setPhase('backup-checking');
      const gate = await d.runBackupGate(db, { sessionStartTs: sessionStartTs() });
      if (!gate.allowed) {
        setBackupError(gate.error);
        setPhase('backup-failed');
        return;
      }
      if (gate.reason === 'created') setPhase('backup-running');
    } catch (err) {
      failed(err);
      return;
    }
    await install(update);
  }, [update, db, downloaded, failed, install]);

  const forceBackup = useCallback(async () => {
    const d = depsRef.current;
    if (!db) return;
    setPhase('backup-running');
    setBackupError(null);
    try {
      const gate = await d.runBackupGate(db, { sessionStartTs: sessionStartTs() });
      if (gate.allowed) {
        setPhase(downloaded && downloaded === update ? 'ready' : 'available');
      } else {
        setBackupError(gate.error);
        setPhase('backup-failed');
      }
    } catch (err) {
      setBackupError(err instanceof Error ? err : new Error(errorMessage(err)));
      setPhase('backup-failed');
    }
  }, [db, downloaded, update]);

  const tryDifferentFolder = useCallback(
    async (destinationId: string) => {
      const d = depsRef.current;
      if (!db) return;
      d.enableDestination(destinationId);
      setPhase('backup-running');
      setBackupError(null);
      let gate: GateResult;
      try {
        gate = await d.runBackupGate(db, { sessionStartTs: sessionStartTs(), destinationOverride: destinationId });
      } catch (err) {
        failed(err);
        return;
      }
      if (gate.allowed && update && downloaded === update) {
        await install(update);
        return;
      }
      // A backup made before anything was downloaded (force backup) leaves the offer to download.
      if (gate.allowed && update) {
        setPhase('available');
        return;
      }
      setBackupError(gate.allowed ? null : gate.error);
      setPhase('backup-failed');
    },
    [db, update, downloaded, failed, install],
  );

  // The downloaded payload stays with the offer: cancelling the gate's refusal keeps it.
  const cancelUpdate = useCallback(() => {
    setPhase(downloaded && downloaded === update ? 'ready' : 'available');
    setBackupError(null);
  }, [downloaded, update]);

  const dismiss = useCallback(() => {
    if (update) writeStorage(globalThis.localStorage, DISMISSED_VERSION_KEY, update.version);
    setUpdate(null);
    setDownloaded(null);
    setPhase('idle');
  }, [update]);

  return {
    update,
    phase,
    progress,
    currentVersion,
    backupError,
    downloadAndInstall,
    forceBackup,
    tryDifferentFolder,
    cancelUpdate,
    dismiss,
  };
}
