/**
 * The host's answer to a device that asks to join: a modal card naming the device (its name and its
 * id), a warning, a 60 s countdown from the request's arrival that denies by itself, and the Deny
 * and Approve buttons. The waiting requests are bounded (pairingQueue.ts). The hub asks only once
 * the joiner has proven the PIN; the roster learns the device only once it holds the hand-over
 * (pairing-joined, lib/pairing/joinedDevices), not at the approval.
 *
 * A request never shows above the lock screen: it waits until the session is unlocked. Approving
 * needs an administrator; other staff can only deny or let the countdown deny. Each request is its
 * own card (the layout keys the dialog by session id), so a newer request never takes over a card.
 */

import { Dialog } from 'radix-ui';
import { useCallback, useEffect, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { useCurrentRole } from '../../lib/currentRole';
import { invoke } from '../../lib/desktop';
import { errorMessage, logInfo } from '../../lib/log';
import { Button } from '../common/Button';
import { LockIcon, MonitorIcon } from '../common/icons';
import { MixedText } from '../common/MixedText';
import { isSessionLocked } from '../session/SessionLockGate';
import { ExpiryCountdown } from './ExpiryCountdown';
import { Spinner } from './pairingIcons';

export interface PairingRequest {
  session_id: string;
  device_name: string;
  device_id: string;
}

export interface PairingApprovalDialogProps {
  request: PairingRequest | null;
  /** When the request arrived; its countdown runs from then (default: when the card first shows). */
  receivedAt?: number;
  onDismiss: () => void;
}

/** How long the expiry line stays after an approval the hub refused as expired. */
export const EXPIRED_LINE_MS = 2500;
const LOCK_POLL_MS = 500;

/** The hub refuses an approval of a session that lapsed (or was reclaimed after lapsing). */
export function isExpiredSessionError(text: string): boolean {
  return text.includes('expired') || / not found$/.test(text);
}

function log(action: string, fields: Record<string, unknown> = {}): void {
  logInfo({ context: 'approve-gate', action, ...fields });
}

/** Whether the lock screen is down; followed while a request waits. */
function useUnlocked(active: boolean): boolean {
  const [unlocked, setUnlocked] = useState(() => !isSessionLocked());
  useEffect(() => {
    if (!active) return;
    setUnlocked(!isSessionLocked());
    const timer = setInterval(() => setUnlocked(!isSessionLocked()), LOCK_POLL_MS);
    return () => clearInterval(timer);
  }, [active]);
  return unlocked;
}

export function PairingApprovalDialog({ request, receivedAt, onDismiss }: PairingApprovalDialogProps) {
  const { t } = useTranslation();
  const unlocked = useUnlocked(request !== null);
  // Once shown, the card stays up even if the lock screen comes down over it.
  const [shown, setShown] = useState(false);
  useEffect(() => {
    if (request && unlocked) setShown(true);
  }, [request, unlocked]);
  if (!request || !shown) return null;
  return (
    <Dialog.Root open onOpenChange={() => undefined}>
      <Dialog.Portal>
        <Dialog.Overlay className="fixed inset-0 z-50 bg-black/50" />
        <Dialog.Content
          className="fixed top-1/2 left-1/2 z-50 w-[calc(100%-2rem)] max-w-[32rem] -translate-x-1/2 -translate-y-1/2 rounded-xl bg-background p-6 shadow-lg sm:max-w-[24rem]"
          onPointerDownOutside={(e) => e.preventDefault()}
          onInteractOutside={(e) => e.preventDefault()}
          onEscapeKeyDown={(e) => e.preventDefault()}
          data-testid="pairing-approval-dialog"
        >
          <Dialog.Title className="text-lg font-semibold">{t('pairing.approve')}</Dialog.Title>
          <Dialog.Description className="sr-only">{t('pairing.approve.securityWarning')}</Dialog.Description>
          <ApproveGateCard request={request} receivedAt={receivedAt} onDismiss={onDismiss} />
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}

export function ApproveGateCard({ request, receivedAt, onDismiss }: { request: PairingRequest; receivedAt?: number; onDismiss: () => void }) {
  const { t } = useTranslation();
  const { isAdmin } = useCurrentRole();
  const [busy, setBusy] = useState(false);
  const [denying, setDenying] = useState(false);
  const [timedOut, setTimedOut] = useState(false);
  const [expiredLine, setExpiredLine] = useState(false);
  const [error, setError] = useState<string | null>(null);
  // The flags are read by the countdown's expiry too, which must see the latest values.
  const state = useRef({ busy: false, denying: false });
  const live = useRef(true);
  useEffect(() => {
    live.current = true;
    return () => {
      live.current = false;
    };
  }, []);

  const deny = useCallback(
    async (byCountdown: boolean) => {
      if (state.current.busy || state.current.denying) return;
      state.current = { busy: true, denying: true };
      setBusy(true);
      setDenying(true);
      if (byCountdown) setTimedOut(true);
      try {
        await invoke('pairing_deny', { sessionId: request.session_id });
        log('denied', { deviceId: request.device_id });
      } catch (err) {
        log('deny-error', { error: errorMessage(err) });
      }
      state.current = { ...state.current, busy: false };
      if (live.current) setBusy(false);
      onDismiss();
    },
    [request, onDismiss],
  );

  const approve = useCallback(async () => {
    if (state.current.busy || state.current.denying || !isAdmin || isSessionLocked()) return;
    state.current = { busy: true, denying: false };
    setBusy(true);
    setError(null);
    try {
      await invoke('pairing_approve', { sessionId: request.session_id });
    } catch (err) {
      const text = errorMessage(err);
      log('approve-error', { error: text });
      if (isExpiredSessionError(text)) {
        // The hub's session lapsed: say so and close, the request cannot be approved any more.
        state.current = { busy: true, denying: true };
        setDenying(true);
        setExpiredLine(true);
        setTimeout(onDismiss, EXPIRED_LINE_MS);
        return;
      }
      state.current = { busy: false, denying: false };
      if (live.current) {
        setError(t('pairing.approve.failed'));
        setBusy(false);
      }
      return;
    }
    // The roster learns the device once it holds the hand-over (lib/pairing/joinedDevices).
    log('approved', { deviceId: request.device_id });
    onDismiss();
  }, [isAdmin, onDismiss, request, t]);

  return (
    <div className="mt-4 space-y-4" data-testid="approve-gate-card" data-session-id={request.session_id}>
      <div className="flex items-center gap-3">
        <span className="flex size-10 shrink-0 items-center justify-center rounded-full bg-muted">
          <MonitorIcon className="size-5" />
        </span>
        <div className="min-w-0">
          <p className="text-sm text-muted-foreground">{t('pairing.approve.deviceLabel')}</p>
          <MixedText text={request.device_name} className="block text-lg font-semibold break-words" data-testid="approve-device-name" />
          <p className="text-xs text-muted-foreground">
            {t('pairing.approve.deviceIdLabel')}{' '}
            <MixedText text={request.device_id} direction="ltr" className="font-mono break-all" data-testid="approve-device-id" />
          </p>
        </div>
      </div>
      <div className="flex gap-2 rounded-md border border-amber-300 bg-amber-50 p-3 text-sm text-amber-900" role="status">
        <LockIcon className="mt-0.5 size-4 shrink-0" />
        <span>{t('pairing.approve.securityWarning')}</span>
      </div>
      {!denying ? <ExpiryCountdown startedAt={receivedAt} onExpire={() => void deny(true)} /> : null}
      {timedOut || expiredLine ? (
        <p className="text-sm text-muted-foreground" data-testid="approve-timed-out">
          {t('pairing.approve.autoDenied')}
        </p>
      ) : null}
      {!isAdmin ? (
        <p className="text-sm text-muted-foreground" data-testid="approve-admin-required">
          {t('pairing.approve.adminRequired')}
        </p>
      ) : null}
      {error ? (
        <p className="text-sm text-destructive" role="alert" data-testid="approve-error">
          {error}
        </p>
      ) : null}
      <div className="grid grid-cols-2 gap-2">
        <Button
          variant="outline"
          className="h-auto min-h-10 py-2"
          disabled={busy || denying}
          onClick={() => void deny(false)}
          data-testid="pairing-deny"
        >
          {t('pairing.deny')}
        </Button>
        <Button
          className="h-auto min-h-10 py-2"
          disabled={busy || denying || !isAdmin}
          onClick={() => void approve()}
          data-testid="pairing-approve"
        >
          {busy && !denying ? <Spinner /> : null}
          {t('pairing.approve')}
        </Button>
      </div>
    </div>
  );
}
