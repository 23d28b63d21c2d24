/**
 * The sync chip of the header: this device's sync role in one line (or what keeps sync from
 * working), the unsent changes, and the first pass still arriving; amber when something needs
 * attention. A click opens the popover with the details and the few actions. Beside it, while
 * conflicting edits wait for a person, their count, which opens the review screen.
 */

import { useEffect, useRef, useState, useSyncExternalStore } from 'react';
import { Link } from 'react-router';
import { useTranslation } from 'react-i18next';
import { useObservableValue } from '../../hooks/useObservableValue';
import { getDeviceId } from '../../lib/identity/deviceId';
import { syncImpediment, syncStatus } from '../../lib/sync';
import { hostRole, hubHasLanAddress } from '../../lib/sync/hub';
import { getPendingConflicts, subscribeConflictQueue } from '../../lib/sync/conflicts/conflictQueue';
import { lookupLanHost } from '../../lib/sync/lanHostStore';
import { syncedHub } from '../../lib/sync/monitors/contact';
import { useDatabase } from '../../lib/dbContext';
import { MixedText } from '../common/MixedText';
import { useCountParams } from './countText';
import { hostNameOf, initialDataArriving, labelIsolated, staleMinutesOf, syncChipLabel } from './syncChipLabel';
import { SpinnerIcon } from './syncIcons';
import { SyncChipPopover } from './SyncChipPopover';
import { useLabelText } from './useLabelText';
import { rosterName, useDeviceRoster } from './useDeviceRoster';

const MINUTE_MS = 60_000;

/** Re-renders every minute while enabled, so that staleness and minutes advance. */
function useMinuteClock(enabled: boolean): number {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    if (!enabled) return;
    setNow(Date.now());
    const timer = setInterval(() => setNow(Date.now()), MINUTE_MS);
    return () => clearInterval(timer);
  }, [enabled]);
  return enabled ? now : Date.now();
}

export function SyncChip() {
  const { t } = useTranslation();
  const counted = useCountParams();
  const labelText = useLabelText();
  const { clinicId } = useDatabase();
  const status = useObservableValue(syncStatus);
  const role = useObservableValue(hostRole);
  const hubLan = useObservableValue(hubHasLanAddress);
  const impediment = useObservableValue(syncImpediment);
  const { devices } = useDeviceRoster(clinicId);
  const [open, setOpen] = useState(false);
  const anchor = useRef<HTMLButtonElement>(null);
  const localDeviceId = getDeviceId();
  const reviews = useSyncExternalStore(subscribeConflictQueue, () => getPendingConflicts().length);

  const now = useMinuteClock(role !== 'offline' || status.lastSyncedAt !== null);
  const staleMinutes = staleMinutesOf(status.lastSyncedAt, now);
  const stale = staleMinutes !== null;
  const synced = useObservableValue(syncedHub);
  const followedDeviceId = clinicId ? (lookupLanHost(clinicId)?.deviceId ?? null) : null;
  const hostName = hostNameOf(devices, localDeviceId, synced?.deviceId ?? null, followedDeviceId);
  const keylessHostName = rosterName(devices, followedDeviceId);
  const label = syncChipLabel(impediment, role, hostName, keylessHostName, status.awaitingReconnect === true, staleMinutes, hubLan);

  const pendingShown = (role !== 'offline' || status.lastSyncedAt !== null) && status.pendingCount > 0;
  const attention = label.key === 'sync.chip.role.hostingNoLan' || pendingShown || stale || status.backfillPaused === 'low-disk' || Boolean(status.digestMismatch) || impediment !== null;
  const tone = attention
    ? 'bg-amber-100 text-amber-800 border-amber-300'
    : role === 'hosting' || (role === 'connected' && !stale)
      ? 'bg-primary/10 text-primary border-primary/30'
      : 'bg-muted text-muted-foreground border-border';
  const text = labelText(label);

  return (
    <>
      <button
        ref={anchor}
        type="button"
        aria-haspopup="dialog"
        aria-expanded={open}
        aria-label={t('sync.chip.openPopover')}
        onClick={() => setOpen((o) => !o)}
        className={`flex max-w-[22rem] min-w-0 items-center gap-2 rounded-full border px-3 py-1 text-sm ${tone}`}
        data-testid="sync-chip"
        data-role={role}
        data-attention={attention ? 'true' : 'false'}
        data-label={label.key}
      >
        {status.state === 'syncing' ? (
          <SpinnerIcon className="size-3.5 shrink-0" data-testid="sync-chip-spinner" />
        ) : (
          <span className={`size-2 shrink-0 rounded-full ${attention ? 'bg-amber-500' : 'bg-current opacity-60'}`} />
        )}
        <span role="status" aria-live="polite" className="flex min-w-0 items-center gap-2">
          {labelIsolated(label, impediment) ? (
            <MixedText className="truncate" text={text} data-testid="sync-chip-label" />
          ) : (
            <span className="truncate" data-testid="sync-chip-label">
              {text}
            </span>
          )}
          {pendingShown ? (
            <span className="shrink-0 whitespace-nowrap" data-testid="sync-chip-pending">
              {status.pendingCount > 99 ? t('sync.chip.pendingCapped') : t('sync.chip.pending', counted(status.pendingCount))}
            </span>
          ) : null}
          {initialDataArriving(status, role) ? (
            // The hint gives way first, so that the label keeps its words as long as it can.
            <span className="min-w-0 shrink-[100] truncate opacity-70" data-testid="sync-chip-pass1">
              {t('sync.chip.pass1Hint')}
            </span>
          ) : null}
        </span>
      </button>
      {reviews > 0 ? (
        <Link
          to="/conflicts"
          aria-label={t('sync.chip.reviewsOpen')}
          className="shrink-0 rounded-full border border-amber-300 bg-amber-100 px-3 py-1 text-sm whitespace-nowrap text-amber-800 hover:bg-amber-200"
          data-testid="sync-chip-reviews"
        >
          {t('sync.chip.reviews', counted(reviews))}
        </Link>
      ) : null}
      <SyncChipPopover
        open={open}
        onOpenChange={setOpen}
        localDeviceId={localDeviceId}
        role={role}
        status={status}
        hostName={hostName}
        impediment={impediment}
        keylessHostName={keylessHostName}
        anchor={anchor}
      />
    </>
  );
}
