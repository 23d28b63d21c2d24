/**
 * The first screen of a device never set up: join a clinic found on the network, create a new one,
 * or bring a clinic back from one of its backup files (its computer is gone).
 */

import { useEffect, useState } from 'react';
import type { TFunction } from 'i18next';
import { useTranslation } from 'react-i18next';
import { invoke, isDesktopShell } from '../../lib/desktop';
import { errorMessage, logInfo } from '../../lib/log';
import type { HubRecord } from '../../lib/pairing/joinForm';
import { Button } from '../common/Button';
import { MixedText } from '../common/MixedText';
import { hubComputerName } from '../pairing/JoinClinicFlow';
import { BootCard } from './BootCard';

export type { HubRecord };

/** How long the scan waits for browse_all_hubs_parallel (a shorter wait always lost the race). */
export const HUB_SCAN_WAIT_MS = 5000;

type ScanState = 'scanning' | 'one' | 'many' | 'none';

/**
 * The hubs found within the wait. A browse that answers after it (a loaded computer) is handed to
 * `onLate` when it finds any, so the screen can still show the clinic instead of staying on "none".
 */
export async function scanForHubs(onLate?: (found: HubRecord[]) => void): Promise<HubRecord[]> {
  if (!isDesktopShell()) return [];
  const timeout = new Promise<null>((resolve) => setTimeout(() => resolve(null), HUB_SCAN_WAIT_MS));
  const browse = invoke<HubRecord[]>('browse_all_hubs_parallel').then(
    (found) => (Array.isArray(found) ? found : []).filter((h) => h && h.stale === false),
    (err: unknown) => {
      logInfo({ context: 'FirstLaunchFork', action: 'browse_all_hubs_parallel_failed', error: errorMessage(err) });
      return [] as HubRecord[];
    },
  );
  const found = await Promise.race([browse, timeout]);
  if (found !== null) return found;
  void browse.then((late) => {
    if (late.length > 0) onLate?.(late);
  });
  return [];
}

/**
 * The join button's text: "Join <clinic>" with a clinic's name; without one the whole phrase
 * "pairing.joinCta" ("Join"), since the interpolated text is never empty ("Join ").
 */
export function joinButtonText(t: TFunction, clinicName: string): string {
  const name = clinicName.trim();
  return name ? t('pairing.firstLaunch.joinCta', { clinicName: name }) : t('pairing.joinCta');
}

export function FirstLaunchFork({
  onChooseNew,
  onChooseJoin,
  onChooseRestore,
}: {
  onChooseNew: () => void;
  onChooseJoin: (hub?: HubRecord) => void;
  onChooseRestore?: () => void;
}) {
  const { t } = useTranslation();
  const [state, setState] = useState<ScanState>(() => (isDesktopShell() ? 'scanning' : 'none'));
  const [hubs, setHubs] = useState<HubRecord[]>([]);

  useEffect(() => {
    if (!isDesktopShell()) return;
    let live = true;
    const show = (found: HubRecord[], action: string) => {
      if (!live) return;
      logInfo({ context: 'FirstLaunchFork', action, hubs: found.length });
      setHubs(found);
      setState(found.length === 1 ? 'one' : found.length > 1 ? 'many' : 'none');
    };
    void scanForHubs((late) => show(late, 'scan-answered-late')).then((found) => show(found, 'scan-finished'));
    return () => {
      live = false;
    };
  }, []);

  const newQuiet = (
    <Button variant="ghost" className="w-full" onClick={onChooseNew} data-testid="fork-new">
      {t('pairing.firstLaunch.newSecondary')}
    </Button>
  );

  return (
    <BootCard withToggle testId={`first-launch-${state}`}>
      {state === 'scanning' ? (
        <div className="space-y-4">
          <div className="flex items-center gap-3" role="status">
            <span className="size-5 animate-spin rounded-full border-2 border-current border-t-transparent" aria-hidden="true" />
            <span>{t('pairing.firstLaunch.scanning')}</span>
          </div>
          {newQuiet}
        </div>
      ) : null}
      {state === 'one' && hubs[0] ? (
        <div className="space-y-3">
          <div className="rounded-lg border border-border p-4">
            <p className="text-sm text-muted-foreground">{t('pairing.firstLaunch.foundClinic')}</p>
            {/* The computer by its name (never the raw service name) and the clinic it serves. */}
            {hubComputerName(hubs[0]) ? <MixedText className="block font-medium" text={hubComputerName(hubs[0])} data-testid="fork-found-computer" /> : null}
            <p className="text-sm text-muted-foreground">
              <MixedText direction="ltr" translate="no" text={hubs[0].clinic_id} data-testid="fork-found-clinic" />
            </p>
          </div>
          <Button className="w-full" onClick={() => onChooseJoin(hubs[0])} data-testid="fork-join-found">
            {joinButtonText(t, hubComputerName(hubs[0]))}
          </Button>
          <p className="text-center text-sm text-muted-foreground">{t('pairing.firstLaunch.or')}</p>
          {newQuiet}
        </div>
      ) : null}
      {state === 'many' ? (
        <div className="space-y-3">
          <Button className="w-full" onClick={() => onChooseJoin()}>
            {t('pairing.firstLaunch.joinMany')}
          </Button>
          <Button variant="outline" className="w-full" onClick={onChooseNew} data-testid="fork-new">
            {t('pairing.firstLaunch.newCta')}
          </Button>
        </div>
      ) : null}
      {state === 'none' ? (
        <div className="space-y-3">
          <Button className="w-full" onClick={onChooseNew} data-testid="fork-new">
            {t('pairing.firstLaunch.newCta')}
          </Button>
          <p className="text-center text-sm text-muted-foreground">{t('pairing.firstLaunch.noClinics')}</p>
          <Button variant="ghost" className="w-full" onClick={() => onChooseJoin()} data-testid="fork-join">
            {joinButtonText(t, '')}
          </Button>
        </div>
      ) : null}
      {onChooseRestore ? (
        <div className="mt-4 border-t border-border pt-4">
          <Button variant="ghost" className="w-full" onClick={onChooseRestore} data-testid="fork-restore">
            {t('restoreClinic.forkCta')}
          </Button>
        </div>
      ) : null}
    </BootCard>
  );
}
