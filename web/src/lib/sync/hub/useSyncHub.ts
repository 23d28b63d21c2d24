/**
 * The web UI's handle on the sync hub that runs inside this program: its state as one view sees it
 * (each mounted view has its own copy, and each follows the hub's events), and the four operations
 * with which the settings start, stop and watch it. Outside the desktop shell every operation is a
 * no-op with a neutral result.
 */

import { useCallback, useEffect, useRef, useState } from 'react';
import { useDatabase } from '../../dbContext';
import { invoke, isDesktopShell, listenWhileMounted } from '../../desktop';
import { getClinicId } from '../../identity/clinicId';
import { hasLeftClinic } from '../../identity/leftClinicMarker';
import { errorMessage, logInfo, logWarn } from '../../log';
import { CollisionCheckUnavailableError, LeftClinicError, NoClinicKeyError } from './hubErrors';
import { checkHubCollision, heldClinicPassword, readHubStatus, startSyncHub, type HubStatus } from './hubCommands';
import { HostingIntent } from './hostingIntent';

export interface HubControlState {
  isRunning: boolean;
  port: number;
  ip: string;
  clientCount: number;
  uptime: number;
  error: string | null;
  isDesktopShell: boolean;
  mdnsWarning: string | null;
  pin: string | null;
}

export interface HubControl extends HubControlState {
  startHub(port?: number, clinicId?: string): Promise<void>;
  stopHub(clinicId?: string): Promise<void>;
  getStatus(): Promise<HubStatus | null>;
  checkCollision(clinicId: string): Promise<unknown>;
}

export const INITIAL_HUB_CONTROL_STATE: HubControlState = {
  isRunning: false,
  port: 0,
  ip: '',
  clientCount: 0,
  uptime: 0,
  error: null,
  isDesktopShell: false,
  mdnsWarning: null,
  pin: null,
};

function fromStatus(status: HubStatus): Partial<HubControlState> {
  return {
    isRunning: status.running,
    port: status.port,
    ip: status.ip,
    clientCount: status.clientCount,
    uptime: status.uptimeSeconds,
  };
}

const STOPPED: Partial<HubControlState> = { isRunning: false, port: 0, clientCount: 0, uptime: 0, error: null };

const HUB_STATUS_REFRESH_MS = 10_000;

function log(action: string, fields: Record<string, unknown> = {}): void {
  logInfo({ context: 'useSyncHub', action, ...fields });
}

function warn(action: string, fields: Record<string, unknown> = {}): void {
  logWarn({ context: 'useSyncHub', action, ...fields });
}

export function useSyncHub(): HubControl {
  const { db } = useDatabase();
  const inShell = isDesktopShell();
  const [state, setState] = useState<HubControlState>({ ...INITIAL_HUB_CONTROL_STATE, isDesktopShell: inShell });
  const mounted = useRef(true);
  const dbRef = useRef(db);
  dbRef.current = db;

  const patch = useCallback((fields: Partial<HubControlState>) => {
    if (mounted.current) setState((s) => ({ ...s, ...fields }));
  }, []);

  useEffect(() => {
    mounted.current = true;
    if (!inShell) return () => {
      mounted.current = false;
    };
    let live = true;
    const stops: (() => void)[] = [];
    const readPin = (failure: string) =>
      invoke<string | null>('get_pairing_pin').then(
        (pin) => live && patch({ pin: typeof pin === 'string' ? pin : null }),
        (err: unknown) => console.warn(`[Morvid] ${failure}`, { error: errorMessage(err) }),
      );
    (async () => {
      try {
        const status = await readHubStatus();
        if (live && status) patch(fromStatus(status));
      } catch (err) {
        console.warn('[Morvid] Failed to get initial hub status', { error: errorMessage(err) });
      }
      await readPin('Failed to get initial pairing code');
      if (!live) return;
      stops.push(
        listenWhileMounted<{ message?: string }>('hub-started', ({ payload }) => {
          if (!live) return;
          console.info('[Morvid] Hub started', payload?.message);
          readHubStatus().then(
            (status) => live && patch(status ? { ...fromStatus(status), error: null } : { isRunning: true, error: null }),
            (err: unknown) => {
              console.warn('[Morvid] Failed to refresh status after hub-started', { error: errorMessage(err) });
              if (live) patch({ isRunning: true, error: null });
            },
          ).then(() => live && readPin('Failed to refresh pairing code after hub-started'));
        }),
        listenWhileMounted('hub-stopped', () => {
          if (!live) return;
          console.info('[Morvid] Hub stopped');
          patch({ ...STOPPED, pin: null });
        }),
        listenWhileMounted<{ pin?: string }>('pairing-pin-rotated', ({ payload }) => {
          if (live && typeof payload?.pin === 'string') patch({ pin: payload.pin });
        }),
        listenWhileMounted<{ message?: string }>('hub-error', ({ payload }) => {
          if (!live) return;
          console.warn('[Morvid] Hub error', payload?.message);
          patch({ error: payload?.message ?? null });
        }),
        listenWhileMounted<{ error?: string; context?: string }>('mdns-error', ({ payload }) => {
          if (!live) return;
          console.warn('[Morvid] mDNS error', { error: payload?.error, context: payload?.context });
          patch({ mdnsWarning: payload?.error ?? null });
        }),
      );
    })();
    return () => {
      live = false;
      mounted.current = false;
      for (const stop of stops) stop();
    };
  }, [inShell, patch]);

  // The hub binds the LAN address as it comes and goes: while it runs its address is read again.
  useEffect(() => {
    if (!inShell || !state.isRunning) return;
    const timer = setInterval(() => {
      readHubStatus().then(
        (status) => status && patch(fromStatus(status)),
        () => undefined,
      );
    }, HUB_STATUS_REFRESH_MS);
    return () => clearInterval(timer);
  }, [inShell, state.isRunning, patch]);

  const startHub = useCallback(
    async (port?: number, clinicId?: string) => {
      if (!inShell) return;
      patch({ error: null });
      try {
        if (heldClinicPassword() === null) {
          warn('startHub-refused-no-clinic-key');
          throw new NoClinicKeyError();
        }
        const database = dbRef.current;
        log('startHub', { hasPassword: true });
        if (!database) log('startHub-no-declared-versions', { reason: 'database-not-ready' });
        if (hasLeftClinic()) {
          warn('hub-start-blocked-left-clinic');
          throw new LeftClinicError();
        }
        const status = await startSyncHub({ port, clinicId, db: database });
        if (status) patch(fromStatus(status));
        HostingIntent.set(clinicId ?? getClinicId());
      } catch (err) {
        patch({ error: errorMessage(err) });
        throw err;
      }
    },
    [inShell, patch],
  );

  const stopHub = useCallback(
    async (clinicId?: string) => {
      if (!inShell) return;
      try {
        await invoke('stop_sync_hub');
        patch(STOPPED);
        HostingIntent.clear(clinicId ?? getClinicId());
      } catch (err) {
        patch({ error: errorMessage(err) });
        throw err;
      }
    },
    [inShell, patch],
  );

  const getStatus = useCallback(async () => {
    if (!inShell) return null;
    try {
      const status = await readHubStatus();
      if (status) patch(fromStatus(status));
      return status;
    } catch (err) {
      console.warn('[Morvid] Failed to get hub status', { error: errorMessage(err) });
      return null;
    }
  }, [inShell, patch]);

  const checkCollision = useCallback(
    async (clinicId: string) => {
      if (!inShell) return false;
      try {
        return await checkHubCollision(clinicId);
      } catch (err) {
        console.warn('[Morvid] Collision check failed', { error: errorMessage(err) });
        throw new CollisionCheckUnavailableError(err);
      }
    },
    [inShell],
  );

  return { ...state, startHub, stopHub, getStatus, checkCollision };
}
