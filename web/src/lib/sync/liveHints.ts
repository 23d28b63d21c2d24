/**
 * Live hints: inside the desktop shell, while the hub monitors run for a replication target, the
 * native change watcher holds that hub's change stream open for each collection the clinic's
 * screens show and tells this page which one changed ("lan-sync-hint"). The page then asks that
 * collection's replication to pull at once: the same signed pull the poll tick asks every
 * replication for every 10 s, which stays as the fallback. A hint carries no data (the stream is
 * not signed) and names the hub it came from; one of another hub, or for a collection that is not
 * wired, is dropped.
 *
 * Which collections: the hub holds at most 16 event streams per address, and the stream
 * connections also count against the 32 connections of that address, beside the pulls and pushes
 * of every replication. The eight collections that staff edit on one computer and read on
 * another (the queue, appointments, patients, visits, and the clinic's configuration) are watched;
 * the audit and session logs (written with every save, read on no screen while they change) and
 * the device roster (every device's own heartbeat every 30 s) come by the poll tick.
 *
 * The watcher's start and stop go to the native side one after the other, in the order they were
 * asked for (a stop and the next start come together on every reconnect).
 */

import { invoke, isDesktopShell, listen, type ShellEvent, type Unlisten } from '../desktop';
import { getDeviceId } from '../identity/deviceId';
import { logInfo } from '../log';
import { WIRING_ORDER } from './collections';
import { currentTarget, wiredReplications, type LanSyncTarget } from './replication/engineState';

export const LIVE_HINT_EVENT = 'lan-sync-hint';

/** Written in the background, read on no screen while they change: these come by the poll tick. */
const POLLED_ONLY: ReadonlySet<string> = new Set(['auditLogs', 'auditLogsArchive', 'sessionEvents', 'devices']);

export const LIVE_HINT_COLLECTIONS: readonly string[] = WIRING_ORDER.filter((name) => !POLLED_ONLY.has(name));

interface LiveHint {
  collection?: unknown;
  hubBaseUrl?: unknown;
  reason?: unknown;
}

/** The target the watcher was last started for; null once stopped. */
let watched: LanSyncTarget | null = null;
let listening: Promise<Unlisten | null> | null = null;
let commands: Promise<void> = Promise.resolve();

function log(action: string, fields: Record<string, unknown> = {}): void {
  logInfo({ context: 'lan-sync-live', action, ...fields });
}

function errorText(err: unknown): string {
  return err instanceof Error ? err.message : String(err);
}

/** Runs the native call after the ones asked for before it; a failure is logged, never thrown. */
function enqueue(action: string, cmd: string, args: Record<string, unknown>): void {
  commands = commands.then(
    () => invoke(cmd, args).then(
      () => undefined,
      (err: unknown) => log(`${action}-failed`, { error: errorText(err) }),
    ),
  );
}

/** What a hint runs: the engine's re-sync of the named collections (given by the caller, below the engine). */
type Resync = (options: { skip: Set<string>; source: 'hint' }) => void;
let resync: Resync | null = null;

function onHint(event: ShellEvent<LiveHint>): void {
  const { collection, hubBaseUrl } = event.payload ?? {};
  const target = currentTarget();
  if (!watched || !target || target !== watched || hubBaseUrl !== target.hubBaseUrl) return;
  if (typeof collection !== 'string' || !wiredReplications().has(collection)) return;
  const skip = new Set([...wiredReplications().keys()].filter((name) => name !== collection));
  resync?.({ skip, source: 'hint' });
}

/** Starts the change watcher for the target (in the desktop shell only). */
export function startLiveHints(target: LanSyncTarget, onResync: Resync): void {
  if (!isDesktopShell()) return;
  resync = onResync;
  listening ??= listen<LiveHint>(LIVE_HINT_EVENT, onHint).catch((err: unknown) => {
    log('listen-failed', { error: errorText(err) });
    return null;
  });
  watched = target;
  const collections = LIVE_HINT_COLLECTIONS.filter((name) => name in target.db.collections);
  log('watch-start', { hubBaseUrl: target.hubBaseUrl, collections: collections.length });
  enqueue('watch-start', 'lan_sync_watch_start', {
    hubBaseUrl: target.hubBaseUrl,
    clinicId: target.clinicId,
    collections,
    deviceId: getDeviceId(),
  });
}

/** Stops the change watcher; nothing when it was not started. */
export function stopLiveHints(): void {
  if (!watched) return;
  watched = null;
  const registered = listening;
  listening = null;
  void registered?.then((unlisten) => unlisten?.());
  enqueue('watch-stop', 'lan_sync_watch_stop', {});
}
