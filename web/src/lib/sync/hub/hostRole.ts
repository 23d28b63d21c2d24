/**
 * This device's part in the clinic's sync, as one observable: "hosting" while its own hub runs
 * (whatever the replication does), otherwise "connected", "connecting" or "offline" as the sync
 * status says. The watcher (one per page) follows the status and the hub's start and stop events.
 */

import { BehaviorSubject, type Subscription } from 'rxjs';
import { invoke, isDesktopShell, listenWhileMounted } from '../../desktop';
import { logInfo } from '../../log';
import { syncStatus, type SyncStatus } from '../status/syncStatus';

export type HostRole = 'offline' | 'connecting' | 'connected' | 'hosting';

export const hostRole = new BehaviorSubject<HostRole>('offline');

let hubRunning = false;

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
  const subscription: Subscription = syncStatus.subscribe(() => derive());
  const unlisten: (() => void)[] = [];
  if (isDesktopShell()) {
    let eventSeen = false;
    unlisten.push(
      listenWhileMounted('hub-started', () => {
        eventSeen = true;
        hubRunning = true;
        derive();
      }),
      listenWhileMounted('hub-stopped', () => {
        eventSeen = true;
        hubRunning = false;
        derive();
      }),
    );
    // A page loaded again while its hub kept running gets no hub-started: ask once, unless an
    // event has answered first.
    invoke<{ running?: boolean } | null>('get_hub_status').then(
      (status) => {
        if (activeStop !== stop || eventSeen || status?.running !== true) return;
        hubRunning = true;
        derive();
      },
      () => undefined,
    );
  }
  const stop = () => {
    if (activeStop !== stop) return;
    subscription.unsubscribe();
    for (const remove of unlisten) remove();
    hubRunning = false;
    activeStop = null;
  };
  activeStop = stop;
  return stop;
}
