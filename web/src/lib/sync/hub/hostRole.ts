/**
 * This device's part in the clinic's sync, as one observable: "hosting" while its own hub runs
 * (whatever the replication does), otherwise "connected", "connecting" or "offline" as the sync
 * status says. The watcher (one per page) follows the status and the hub's start and stop events,
 * and while the hub runs it reads the hub's LAN address again and again: a hub whose computer lost
 * its network listens on loopback only, and the chip says so instead of a plain "Hosting".
 */

import { BehaviorSubject, type Subscription } from 'rxjs';
import { invoke, isDesktopShell, listenWhileMounted } from '../../desktop';
import { logInfo, logWarn } from '../../log';
import { syncStatus, type SyncStatus } from '../status/syncStatus';

export type HostRole = 'offline' | 'connecting' | 'connected' | 'hosting';

export const hostRole = new BehaviorSubject<HostRole>('offline');

/**
 * Whether this device's running hub has a LAN address: false when get_hub_status gives ip "" (no
 * other device can reach it), null while unknown or while no hub runs.
 */
export const hubHasLanAddress = new BehaviorSubject<boolean | null>(null);

/** How often the watcher reads the running hub's address. */
export const HUB_ADDRESS_POLL_MS = 10_000;

let hubRunning = false;

function noteHubAddress(status: { running?: boolean; ip?: unknown } | null | undefined): void {
  const known = hubRunning && status?.running === true && typeof status.ip === 'string' ? status.ip !== '' : null;
  if (known === hubHasLanAddress.getValue()) return;
  hubHasLanAddress.next(known);
  if (known === false) logWarn({ context: 'host-role', action: 'hub-without-lan-address' });
}

/**
 * The role for a sync status, the hub's own running flag first. Offline means the hub cannot be
 * reached: a convergence probe that finds the copies apart is a data question the popover shows,
 * not a lost connection, so it does not turn a syncing device offline.
 */
export function deriveHostRole(status: Pick<SyncStatus, 'state' | 'legsFlowing'>, running: boolean): HostRole {
  if (running) return 'hosting';
  switch (status.state) {
    case 'syncing':
      return 'connected';
    case 'connecting':
      return 'connecting';
    case 'error':
      return status.legsFlowing === true ? 'connected' : 'offline';
    default:
      return 'offline';
  }
}

function derive(): void {
  const role = deriveHostRole(syncStatus.getValue(), hubRunning);
  if (role === hostRole.getValue()) return;
  hostRole.next(role);
  logInfo({ context: 'host-role', action: 'state-changed', role });
}

let activeStop: (() => void) | null = null;

/** Starts the watcher; while one runs, its stop function again. */
export function startHostRoleWatcher(): () => void {
  if (activeStop) return activeStop;
  hubRunning = false;
  hubHasLanAddress.next(null);
  const subscription: Subscription = syncStatus.subscribe(() => derive());
  const unlisten: (() => void)[] = [];
  let addressTimer: ReturnType<typeof setInterval> | null = null;
  const readAddress = () =>
    invoke<{ running?: boolean; ip?: unknown } | null>('get_hub_status').then(
      (status) => activeStop === stop && noteHubAddress(status),
      () => undefined,
    );
  const setRunning = (running: boolean) => {
    hubRunning = running;
    if (addressTimer) clearInterval(addressTimer);
    addressTimer = null;
    if (running) {
      void readAddress();
      addressTimer = setInterval(() => void readAddress(), HUB_ADDRESS_POLL_MS);
    } else noteHubAddress(null);
    derive();
  };
  if (isDesktopShell()) {
    let eventSeen = false;
    unlisten.push(
      listenWhileMounted('hub-started', () => {
        eventSeen = true;
        setRunning(true);
      }),
      listenWhileMounted('hub-stopped', () => {
        eventSeen = true;
        setRunning(false);
      }),
    );
    // A page loaded again while its hub kept running gets no hub-started: ask once, unless an
    // event has answered first.
    invoke<{ running?: boolean } | null>('get_hub_status').then(
      (status) => {
        if (activeStop !== stop || eventSeen || status?.running !== true) return;
        setRunning(true);
      },
      () => undefined,
    );
  }
  const stop = () => {
    if (activeStop !== stop) return;
    subscription.unsubscribe();
    for (const remove of unlisten) remove();
    if (addressTimer) clearInterval(addressTimer);
    hubRunning = false;
    hubHasLanAddress.next(null);
    activeStop = null;
  };
  activeStop = stop;
  return stop;
}
