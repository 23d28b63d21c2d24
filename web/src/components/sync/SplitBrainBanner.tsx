/**
 * Two hubs of the clinic met (the native election's split-brain event): the banner says which
 * device the election kept as host and lets the user choose the real one within 30 s; after that
 * the election's verdict stands. The loser is offered both choices, the winner only to stay host.
 */

import { useEffect, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { toast } from 'sonner';
import { isWriteBlockedError, WRITE_BLOCKED_TOAST_KEY } from '../../db';
import { isDesktopShell, listenWhileMounted } from '../../lib/desktop';
import { errorMessage, logInfo, logWarn } from '../../lib/log';
import { demoteThisDevice, promoteThisDevice } from '../../lib/sync/hub';
import { useDatabase } from '../../lib/dbContext';
import { Button } from '../common/Button';
import { WarningIcon } from '../common/icons';
import { ExpiryCountdown } from '../pairing/ExpiryCountdown';
import { rosterName, useDeviceRoster } from './useDeviceRoster';

export const SPLIT_BRAIN_DECISION_MS = 30_000;

interface SplitBrainPayload {
  peer_device_id?: string;
  self_demoted?: boolean;
}

interface SplitBrain {
  peerDeviceId: string;
  selfDemoted: boolean;
  /** Counts events, so that each one starts its own countdown. */
  seq: number;
}

function log(action: string, fields: Record<string, unknown> = {}): void {
  logInfo({ context: 'SplitBrainBanner', action, ...fields });
}

function warn(action: string, fields: Record<string, unknown> = {}): void {
  logWarn({ context: 'SplitBrainBanner', action, ...fields });
}

/** The peer's roster name (else its id) as an isolated run inside the sentence. */
export function splitBrainPeerLabel(name: string | null, deviceId: string): string {
  return `\u2068${name ?? deviceId}\u2069`;
}

export function SplitBrainBanner() {
  const { t } = useTranslation();
  const { db, clinicId } = useDatabase();
  const { devices } = useDeviceRoster(clinicId);
  const [event, setEvent] = useState<SplitBrain | null>(null);
  const [shown, setShown] = useState(false);

  useEffect(() => {
    if (!isDesktopShell()) return;
    return listenWhileMounted<SplitBrainPayload>('mdns-split-brain', ({ payload }) => {
      const peerDeviceId = String(payload?.peer_device_id ?? '');
      const selfDemoted = payload?.self_demoted === true;
      warn('detected', { peerDeviceId, selfDemoted });
      setEvent((previous) => ({ peerDeviceId, selfDemoted, seq: (previous?.seq ?? 0) + 1 }));
      setShown(true);
    });
  }, []);

  if (!event || !shown) return null;
  const name = splitBrainPeerLabel(rosterName(devices, event.peerDeviceId), event.peerDeviceId);

  const chooseThisDevice = () => {
    setShown(false);
    if (!db) {
      warn('promote-no-db');
      toast.error(t('sync.promote.error'));
      return;
    }
    const running = promoteThisDevice(db, clinicId ?? undefined);
    log('promoteThisDevice');
    running.then(
      (outcome) => {
        if (outcome === 'no-clinic-key') {
          warn('promote-refused-no-clinic-key');
          toast.error(t('sync.promote.noClinicKey'));
        } else if (outcome === 'left-clinic') {
          warn('promote-refused-left-clinic');
          toast.error(t('sync.promote.leftClinic'));
        }
      },
      (err: unknown) => {
        warn('promote-failed', { error: errorMessage(err) });
        toast.error(t(isWriteBlockedError(err) ? WRITE_BLOCKED_TOAST_KEY : 'sync.promote.error'));
      },
    );
  };

  const chooseOtherDevice = () => {
    setShown(false);
    if (!db) {
      warn('demote-no-db');
      toast.error(t('sync.splitBrain.resolveError'));
      return;
    }
    const running = demoteThisDevice(db, clinicId ?? undefined, { expectedWinnerDeviceId: event.peerDeviceId });
    log('demoteThisDevice');
    running.catch((err: unknown) => {
      warn('demote-failed', { error: errorMessage(err) });
      toast.error(t('sync.splitBrain.resolveError'));
    });
  };

  const expire = () => {
    setShown(false);
    if (event.selfDemoted) log('expire_loser_already_demoted');
  };

  return (
    <div
      role="alert"
      aria-live="assertive"
      className="flex items-start gap-3 border-s-[3px] border-amber-500 bg-amber-500/[0.08] px-4 py-3 text-sm"
      data-testid="split-brain-banner"
      data-self-demoted={event.selfDemoted ? 'true' : 'false'}
    >
      <WarningIcon className="mt-0.5 size-5 shrink-0 text-amber-600" />
      <div className="flex min-w-0 flex-1 flex-col gap-2">
        <p className="font-semibold">{t('sync.splitBrain.heading')}</p>
        <p data-testid="split-brain-body">{t(event.selfDemoted ? 'sync.splitBrain.body' : 'sync.splitBrain.winnerBody', { name })}</p>
        <div className="flex flex-wrap gap-2">
          <Button size="sm" onClick={chooseThisDevice} data-testid="split-brain-this">
            {t('sync.splitBrain.thisDevice')}
          </Button>
          {event.selfDemoted ? (
            <Button size="sm" variant="outline" onClick={chooseOtherDevice} data-testid="split-brain-other">
              {t('sync.splitBrain.otherDevice', { name })}
            </Button>
          ) : null}
        </div>
        <ExpiryCountdown key={event.seq} timeoutMs={SPLIT_BRAIN_DECISION_MS} staticCaption={t('sync.splitBrain.autoResolveCaption')} onExpire={expire} />
      </div>
    </div>
  );
}
