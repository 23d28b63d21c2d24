/**
 * The sync chip's popover: the role and its label (with the remedy of an impediment), a refused
 * device, the network, the last sync, what is still arriving or unsent, history back-fill, a data
 * discrepancy, edits replaced by another device, and the actions: make this device the host,
 * reconnect, the connected devices and the diagnostics. A bottom sheet on narrow screens.
 */

import { Dialog, Popover } from 'radix-ui';
import { useEffect, useState, type ReactNode, type RefObject } from 'react';
import { useTranslation } from 'react-i18next';
import { useNavigate } from 'react-router';
import { toast } from 'sonner';
import { isWriteBlockedError, WRITE_BLOCKED_TOAST_KEY } from '../../db';
import { useObservableValue } from '../../hooks/useObservableValue';
import { formatRelativeTimeFromNow } from '../../lib/locale/date';
import { errorMessage, logInfo, logWarn } from '../../lib/log';
import { attemptJoinerReconnect, startJoinerRetry, syncStatus, type SyncImpediment, type SyncStatus } from '../../lib/sync';
import { unattributedSupersessions } from '../../lib/sync/conflicts/supersession';
import { hubHasLanAddress, probeIncumbentForPromote, promoteThisDevice, type HostRole, type IncumbentProbe } from '../../lib/sync/hub';
import { useDatabase } from '../../lib/dbContext';
import { Button } from '../common/Button';
import { MixedText } from '../common/MixedText';
import { useCountParams, useFormatNumber } from './countText';
import { PromoteConfirmDialog, type PromoteIncumbent } from './PromoteConfirmDialog';
import { useLabelText } from './useLabelText';
import { initialDataArriving, labelIsolated, staleMinutesOf, syncChipLabel } from './syncChipLabel';
import { LinkIcon, ServerIcon, SpinnerIcon, WifiOffIcon } from './syncIcons';
import { rosterName, useDeviceRoster } from './useDeviceRoster';

export const DEVICES_TAB_ROUTE = '/settings?tab=devices';
const NARROW_QUERY = '(max-width: 768px)';
const SUPERSESSION_WINDOW_MS = 300_000;

export interface SyncChipPopoverProps {
  open: boolean;
  onOpenChange: (open: boolean) => void;
  localDeviceId: string;
  role: HostRole;
  status: SyncStatus;
  hostName: string | null;
  impediment: SyncImpediment | null;
  keylessHostName: string | null;
  anchor: RefObject<HTMLElement | null>;
}

function useMediaQuery(query: string): boolean {
  const [matches, setMatches] = useState(() => typeof window !== 'undefined' && window.matchMedia?.(query).matches === true);
  useEffect(() => {
    const list = window.matchMedia?.(query);
    if (!list) return;
    const update = () => setMatches(list.matches);
    update();
    list.addEventListener('change', update);
    return () => list.removeEventListener('change', update);
  }, [query]);
  return matches;
}

function useOnline(): boolean {
  const [online, setOnline] = useState(() => typeof navigator === 'undefined' || navigator.onLine);
  useEffect(() => {
    const up = () => setOnline(true);
    const down = () => setOnline(false);
    window.addEventListener('online', up);
    window.addEventListener('offline', down);
    return () => {
      window.removeEventListener('online', up);
      window.removeEventListener('offline', down);
    };
  }, []);
  return online;
}

/** Re-renders once when the supersession warning's five minutes run out. */
function useSupersessionWarning(): number {
  const { count, lastAt } = useObservableValue(unattributedSupersessions);
  const [, setTick] = useState(0);
  const remaining = lastAt === null ? 0 : lastAt + SUPERSESSION_WINDOW_MS - Date.now();
  useEffect(() => {
    if (count <= 0 || remaining <= 0) return;
    const timer = setTimeout(() => setTick((n) => n + 1), remaining);
    return () => clearTimeout(timer);
  }, [count, remaining]);
  return count > 0 && remaining > 0 ? count : 0;
}

function hostOfUrl(url: string | null): string | null {
  if (!url) return null;
  try {
    return new URL(url).hostname || null;
  } catch {
    return null;
  }
}

const Rule = () => <hr className="my-2 border-border" />;

interface PromoteFlow {
  busy: boolean;
  dialogOpen: boolean;
  start: () => void;
}

/**
 * Make this device the host: probe the last-known host, confirm, promote. Kept outside the
 * popover's content so that the dialog outlives focus moving into it.
 */
function usePromoteFlow({ onOpenChange, localDeviceId }: SyncChipPopoverProps): PromoteFlow & { dialog: ReactNode } {
  const { t } = useTranslation();
  const { db, clinicId } = useDatabase();
  const { devices } = useDeviceRoster(clinicId);
  const [probing, setProbing] = useState(false);
  const [promoting, setPromoting] = useState(false);
  const [incumbent, setIncumbent] = useState<PromoteIncumbent | null>(null);
  const [dialogOpen, setDialogOpen] = useState(false);
  const current = clinicId ?? '';
  const log = (action: string, fields: Record<string, unknown> = {}) => logInfo({ context: 'SyncChipPopover', action, localDeviceId, ...fields });

  const incumbentLabel = (probe: IncumbentProbe): string => {
    const named = probe.deviceId && probe.deviceId !== '__legacy__' ? rosterName(devices, probe.deviceId) : null;
    return named ?? hostOfUrl(probe.hubBaseUrl) ?? probe.deviceId ?? '';
  };

  const start = async () => {
    setProbing(true);
    try {
      const probe = await probeIncumbentForPromote(current);
      log('promote-incumbent-probe', { verdict: probe.verdict });
      setIncumbent(probe.verdict === 'none-known' ? null : { label: incumbentLabel(probe), reachable: probe.verdict === 'alive' });
      setDialogOpen(true);
    } finally {
      setProbing(false);
    }
  };

  const confirm = async () => {
    log('promote-start');
    setPromoting(true);
    try {
      if (!db) throw new Error('Database not ready');
      const outcome = await promoteThisDevice(db, current);
      if (outcome === 'yielded') {
        toast.info(incumbent ? t('sync.promote.yieldedNamed', { name: `\u2068${incumbent.label}\u2069` }) : t('sync.promote.yielded'));
      } else if (outcome === 'no-clinic-key') toast.error(t('sync.promote.noClinicKey'));
      else if (outcome === 'left-clinic') toast.error(t('sync.promote.leftClinic'));
      else toast.success(t('sync.promote.success'));
      log('promote-settled', { outcome });
      setDialogOpen(false);
      onOpenChange(false);
    } catch (err) {
      logWarn({ context: 'SyncChipPopover', action: 'promote-error', localDeviceId, error: errorMessage(err) });
      toast.error(t(isWriteBlockedError(err) ? WRITE_BLOCKED_TOAST_KEY : 'sync.promote.error'));
      setDialogOpen(false);
    } finally {
      setPromoting(false);
    }
  };

  const dialog = (
    <PromoteConfirmDialog
      open={dialogOpen}
      incumbent={incumbent}
      busy={promoting}
      onConfirm={() => void confirm()}
      onCancel={() => setDialogOpen(false)}
    />
  );
  return { busy: probing || promoting, dialogOpen, start: () => void start(), dialog };
}

export function SyncChipPopover(props: SyncChipPopoverProps) {
  const { open, onOpenChange, anchor } = props;
  const { t } = useTranslation();
  const narrow = useMediaQuery(NARROW_QUERY);
  const promote = usePromoteFlow(props);
  const body = <PopoverBody {...props} promote={promote} />;
  // While the confirmation is up the popover stays: the dialog lives outside it.
  const keepOpen = (e: Event) => {
    if (promote.dialogOpen) e.preventDefault();
  };
  const sheet = (
    <Dialog.Root open={open} onOpenChange={(next) => (next || !promote.dialogOpen) && onOpenChange(next)}>
      <Dialog.Portal>
        <Dialog.Overlay className="fixed inset-0 z-40 bg-black/30" />
        <Dialog.Content
          aria-describedby={undefined}
          className="fixed inset-x-0 bottom-0 z-40 max-h-[80vh] overflow-y-auto rounded-t-xl border-t border-border bg-background p-4 shadow-lg"
          data-testid="sync-popover"
        >
          <Dialog.Title className="sr-only">{t('sync.chip.openPopover')}</Dialog.Title>
          {body}
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
  const popover = (
    <Popover.Root open={open} onOpenChange={onOpenChange}>
      <Popover.Anchor virtualRef={anchor as RefObject<HTMLElement>} />
      <Popover.Portal>
        <Popover.Content
          role="dialog"
          aria-label={t('sync.chip.openPopover')}
          align="end"
          sideOffset={4}
          onInteractOutside={(e) => {
            // A click on the chip itself toggles; the outside dismissal would reopen it.
            if (anchor.current?.contains(e.target as Node)) e.preventDefault();
            keepOpen(e);
          }}
          onEscapeKeyDown={keepOpen}
          className="z-40 w-72 rounded-lg border border-border bg-background p-3 text-sm shadow-lg"
          data-testid="sync-popover"
        >
          {body}
        </Popover.Content>
      </Popover.Portal>
    </Popover.Root>
  );
  return (
    <>
      {narrow ? sheet : popover}
      {promote.dialog}
    </>
  );
}

function PopoverBody({
  onOpenChange,
  localDeviceId,
  role,
  status,
  hostName,
  impediment,
  keylessHostName,
  promote,
}: SyncChipPopoverProps & { promote: PromoteFlow }) {
  const { t, i18n } = useTranslation();
  const counted = useCountParams();
  const num = useFormatNumber();
  const labelText = useLabelText();
  const navigate = useNavigate();
  const online = useOnline();
  const supersessions = useSupersessionWarning();
  const { db, clinicId } = useDatabase();
  const [reconnecting, setReconnecting] = useState(false);

  const hubLan = useObservableValue(hubHasLanAddress);
  const staleMinutes = staleMinutesOf(status.lastSyncedAt, Date.now());
  const label = syncChipLabel(impediment, role, hostName, keylessHostName, status.awaitingReconnect === true, staleMinutes, hubLan);
  const log = (action: string, fields: Record<string, unknown> = {}) => logInfo({ context: 'SyncChipPopover', action, localDeviceId, ...fields });
  const toDiagnostics = () => {
    onOpenChange(false);
    void navigate(DEVICES_TAB_ROUTE);
  };
  const current = clinicId ?? '';

  const reconnect = async () => {
    if (reconnecting) {
      log('reconnect-already-in-flight');
      return;
    }
    if (!db) {
      log('reconnect-no-db');
      toast.error(t('sync.reconnect.error'));
      return;
    }
    setReconnecting(true);
    log('reconnect-triggered');
    try {
      if (await attemptJoinerReconnect(db, current)) {
        log('reconnect-found-host');
        const state = syncStatus.getValue().state;
        if (state === 'error' || state === 'offline') toast.info(t('sync.reconnect.stillTrying'));
      } else {
        log('reconnect-no-host-found');
        toast.info(t('sync.reconnect.noHost'));
        startJoinerRetry(db, current);
      }
    } catch (err) {
      logWarn({ context: 'SyncChipPopover', action: 'reconnect-attempt-error', localDeviceId, error: errorMessage(err) });
      toast.error(t('sync.reconnect.error'));
    } finally {
      setReconnecting(false);
    }
  };

  const RoleIcon = role === 'hosting' ? ServerIcon : role === 'connected' ? LinkIcon : WifiOffIcon;
  const blocks: ReactNode[] = [];
  const labelLine = labelText(label);
  blocks.push(
    <div key="role" className="flex items-start gap-2" data-testid="sync-popover-role">
      <RoleIcon className="mt-0.5 size-4 shrink-0" />
      <div className="min-w-0">
        <div className="font-medium break-words">
          {labelIsolated(label, impediment) ? <MixedText text={labelLine} /> : labelLine}
        </div>
        {label.remedyKey ? (
          <p className="mt-1 text-amber-700" data-testid="sync-popover-remedy">
            {t(label.remedyKey, label.remedyParams)}
          </p>
        ) : null}
      </div>
    </div>,
  );
  if (status.errorKey === 'sync.refused') {
    blocks.push(
      <div key="refused" data-testid="sync-popover-refused">
        <p className="font-medium">{t('sync.refused.title')}</p>
        <p className="text-muted-foreground">{t('sync.refused.detail')}</p>
      </div>,
    );
  }
  const details: ReactNode[] = [
    <p key="net" data-testid="sync-popover-network">
      {t(online ? 'status.online' : 'status.offline')}
    </p>,
    <p key="last" className="text-muted-foreground" data-testid="sync-popover-last">
      {status.lastSyncedAt === null
        ? t('sync.popover.never')
        : t('sync.popover.lastSync', { time: formatRelativeTimeFromNow(status.lastSyncedAt, Date.now(), i18n.language) })}
    </p>,
  ];
  if (initialDataArriving(status, role)) details.push(<p key="pass1">{t('sync.chip.pass1Hint')}</p>);
  if (status.pendingCount > 99) details.push(<p key="pending" data-testid="sync-popover-pending">{t('sync.chip.pendingCapped')}</p>);
  else if (status.pendingCount > 0)
    details.push(
      <p key="pending" data-testid="sync-popover-pending">
        {t('sync.popover.waitingToSync', counted(status.pendingCount))}
      </p>,
    );
  const backfill = status.backfillProgress;
  if (backfill && backfill.total > 0 && backfill.synced < backfill.total) {
    details.push(
      <p key="backfill">
        {t('sync.popover.backfillProgress', {
          synced: num(backfill.synced),
          total: num(backfill.total),
          percent: Math.floor((backfill.synced / backfill.total) * 100),
        })}
      </p>,
    );
  }
  blocks.push(
    <div key="details" className="flex flex-col gap-1">
      {details}
    </div>,
  );
  const diagnosticsButton = (key: string) => (
    <Button key={key} variant="ghost" size="sm" className="self-start px-0 text-primary" onClick={toDiagnostics}>
      {t('sync.popover.diagnosticsLink')}
    </Button>
  );
  if (status.backfillPaused === 'low-disk') {
    blocks.push(
      <div key="lowdisk" className="flex flex-col gap-1 text-amber-700">
        <p>{t('sync.popover.backfillPausedLowDisk')}</p>
        {diagnosticsButton('lowdisk-link')}
      </div>,
    );
  }
  if (status.digestMismatch) {
    blocks.push(
      <div key="digest" className="flex flex-col gap-1 text-amber-700">
        <p>{t('sync.popover.digestMismatch')}</p>
        {diagnosticsButton('digest-link')}
      </div>,
    );
  }
  if (supersessions > 0) {
    blocks.push(
      <div key="supersession" className="text-amber-700" data-testid="sync-popover-supersession">
        <p>{t('sync.popover.supersessionWarning', counted(supersessions))}</p>
        <p className="mt-1">{t('sync.popover.supersessionWarningAction')}</p>
      </div>,
    );
  }
  if (role !== 'hosting') {
    blocks.push(
      <div key="actions" className="flex flex-col gap-2">
        {/* Reconnecting is always safe; taking over the host role is the risky step, so it is the plain one. */}
        <Button size="sm" disabled={reconnecting} onClick={() => void reconnect()} data-testid="sync-popover-reconnect">
          {reconnecting ? (
            <>
              <SpinnerIcon className="size-4" />
              {t('discovery.status.reconnecting')}
            </>
          ) : (
            t('sync.reconnect.action')
          )}
        </Button>
        <Button size="sm" variant="outline" disabled={promote.busy} onClick={promote.start} data-testid="sync-popover-promote">
          {t('sync.popover.promoteAction')}
        </Button>
      </div>,
    );
  } else {
    blocks.push(
      <Button key="devices" size="sm" variant="outline" onClick={toDiagnostics} data-testid="sync-popover-devices">
        {t('sync.chip.devices', counted(status.deviceCount))}
      </Button>,
    );
  }
  blocks.push(<div key="diag">{diagnosticsButton('diag-link')}</div>);

  return (
    <div className="flex flex-col">
      {blocks.map((block, i) => (
        <div key={i}>
          {i > 0 ? <Rule /> : null}
          {block}
        </div>
      ))}
    </div>
  );
}
