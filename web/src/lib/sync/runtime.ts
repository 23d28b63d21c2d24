/**
 * The sync runtime's hooks into an opened clinic database, called by the start-up in this order:
 * the conflict resolver's database, the review queue reloaded from it, then the runtime wiring
 * (pending-count hooks, the host-role watcher, the roster's primary keeper, the native election's
 * events). Loading this module also registers the replicated collections' conflict handlers.
 */

import type { ClinicDatabase } from '../../db';
import { isDesktopShell, listenWhileMounted } from '../desktop';
import { getClinicId } from '../identity/clinicId';
import { errorMessage, logInfo, logWarn } from '../log';
import './conflicts/register';
// Sets the owner of the sync's life (life.ts), which the monitors, failover and leaving a clinic ask.
import './owner';
import { demoteThisDevice, promoteThisDevice, startHostRoleWatcher } from './hub';
import { startRosterPrimaryKeeper } from './rosterPrimary';
import { attachPendingCountHooks, resetPendingCount } from './status/pendingCount';

export { rehydrateConflictQueue, setConflictDatabase } from './conflicts/conflictQueue';

interface PromotePayload {
  reason?: string;
  peerDeviceId?: string;
  peerIp?: string;
  peerPort?: number;
  clinicId?: string;
}

const wiredDatabases = new Map<ClinicDatabase, () => void>();

function log(action: string, fields: Record<string, unknown> = {}): void {
  logInfo({ context: 'wire-sync-runtime', action, ...fields });
}

/** Wires an opened database once; the same disposer for a database wired before. */
export function wireSyncRuntime(db: ClinicDatabase): () => void {
  const existing = wiredDatabases.get(db);
  if (existing) return existing;
  attachPendingCountHooks(db);
  const stopWatcher = startHostRoleWatcher();
  const stopKeeper = startRosterPrimaryKeeper(db);
  const unlisten: (() => void)[] = [];
  if (isDesktopShell()) {
    unlisten.push(
      listenWhileMounted<PromotePayload>('mdns-election-promote', ({ payload }) => {
        log('election-promote-received', { clinicId: payload?.clinicId });
        promoteThisDevice(db, getClinicId()).catch((err: unknown) =>
          logWarn({ context: 'wire-sync-runtime', action: 'election-promote-failed', error: errorMessage(err) }),
        );
      }),
      listenWhileMounted<PromotePayload>('mdns-election-demote', ({ payload }) => {
        log('election-demote-received', { peerDeviceId: payload?.peerDeviceId, reason: payload?.reason });
        demoteThisDevice(db, getClinicId(), {
          expectedWinnerDeviceId: payload?.peerDeviceId,
          winnerIp: payload?.peerIp,
          winnerPort: payload?.peerPort,
        }).catch((err: unknown) => logWarn({ context: 'wire-sync-runtime', action: 'election-demote-failed', error: errorMessage(err) }));
      }),
    );
  }
  const dispose = () => {
    stopWatcher();
    stopKeeper();
    for (const remove of unlisten) remove();
    resetPendingCount();
    wiredDatabases.delete(db);
  };
  wiredDatabases.set(db, dispose);
  log('wired');
  return dispose;
}
