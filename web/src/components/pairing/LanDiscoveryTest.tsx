/**
 * The LAN self-test on demand: whether this device hears the clinic's hub and reaches its port,
 * and so whether discovery works, the network keeps its devices apart (with the remedies), or
 * nothing of the hub is heard at all.
 */

import { useRef, useState, type ReactNode } from 'react';
import { useTranslation } from 'react-i18next';
import { invoke } from '../../lib/desktop';
import { errorMessage, logInfo } from '../../lib/log';
import type { HubRecord } from '../../lib/pairing/joinForm';
import { Button } from '../common/Button';
import { CheckIcon, NetworkIcon, WarningIcon } from '../common/icons';
import { MixedText } from '../common/MixedText';
import { Spinner } from './pairingIcons';

export type DiscoveryTestStatus = 'idle' | 'running' | 'ok' | 'isolation' | 'wrong-network';

export interface LanDiscoveryResult {
  ok: boolean;
  peers?: HubRecord[];
  heard_clinic_announce: boolean;
  port_reachable: boolean;
}

/** The verdict of one answer of the self-test. */
export function discoveryVerdict(result: LanDiscoveryResult): DiscoveryTestStatus {
  if (result.ok) return 'ok';
  return result.heard_clinic_announce && !result.port_reachable ? 'isolation' : 'wrong-network';
}

/** The hotspot remedy is for hosts that are not Macs (whose names end with ".local"); no peers keeps the last answer. */
export function offerHotspotAfter(previous: boolean, peers: readonly HubRecord[]): boolean {
  return peers.length === 0 ? previous : !peers.some((p) => (p.hostname ?? '').endsWith('.local'));
}

function WarningBox({ children, testId }: { children: ReactNode; testId: string }) {
  return (
    <div className="mt-3 flex gap-2 rounded-md border border-amber-300 bg-amber-50 p-3 text-sm text-amber-900" role="status" data-testid={testId}>
      <WarningIcon className="mt-0.5 size-4 shrink-0" />
      <div className="space-y-2">{children}</div>
    </div>
  );
}

export function LanDiscoveryTest({ clinicId }: { clinicId?: string }) {
  const { t } = useTranslation();
  const [status, setStatus] = useState<DiscoveryTestStatus>('idle');
  const [peers, setPeers] = useState<HubRecord[]>([]);
  const [offerHotspot, setOfferHotspot] = useState(true);
  const running = useRef(false);

  const run = async () => {
    if (running.current) return;
    running.current = true;
    setStatus('running');
    setPeers([]);
    try {
      const result = await invoke<LanDiscoveryResult>('run_lan_discovery_test', { clinicId: clinicId ?? '' });
      const found = Array.isArray(result.peers) ? result.peers : [];
      logInfo({
        context: 'lan-discovery-test',
        action: 'test-complete',
        ok: result.ok,
        heard_clinic_announce: result.heard_clinic_announce,
        port_reachable: result.port_reachable,
        peers: found.length,
      });
      setPeers(found);
      setOfferHotspot((previous) => offerHotspotAfter(previous, found));
      setStatus(discoveryVerdict(result));
    } catch (err) {
      logInfo({ context: 'lan-discovery-test', action: 'test-error', err: errorMessage(err) });
      setStatus('wrong-network');
    } finally {
      running.current = false;
    }
  };

  const k = (key: string) => t(`discovery.isolation.${key}`);
  return (
    <div className="rounded-lg border border-border p-4" data-testid="lan-discovery-test" data-status={status}>
      <div className="flex flex-wrap items-center justify-between gap-2">
        <h3 className="flex items-center gap-2 font-medium">
          <NetworkIcon className="size-4" />
          {t('pairing.discovery.idle')}
        </h3>
        <Button
          variant="outline"
          size="sm"
          disabled={status === 'running'}
          aria-label={t('pairing.discovery.idle')}
          onClick={() => void run()}
          data-testid="lan-discovery-run"
        >
          {status === 'running' ? <Spinner /> : <NetworkIcon className="size-4" />}
          {status === 'running' ? t('pairing.discovery.running') : t('pairing.discovery.idle')}
        </Button>
      </div>
      {status === 'ok' ? (
        <div className="mt-3 text-sm text-green-700" data-testid="lan-discovery-ok">
          <p className="flex items-center gap-2">
            <CheckIcon className="size-4" />
            {t('pairing.discovery.ok')}
          </p>
          {peers.length > 0 ? (
            <ul aria-label={t('pairing.discovery.ok')} className="mt-1 list-inside list-disc">
              {peers.map((peer) => (
                <li key={`${peer.device_id ?? ''}|${peer.hostname}|${peer.port}`}>
                  <MixedText text={peer.hostname} translate="no" /> <span dir="ltr" translate="no">:{peer.port}</span>
                  {peer.stale ? <> {t('pairing.discovery.stale')}</> : null}
                </li>
              ))}
            </ul>
          ) : null}
        </div>
      ) : null}
      {status === 'isolation' ? (
        <WarningBox testId="lan-discovery-isolation">
          <p className="font-semibold">{k('heading')}</p>
          <p>{k('body')}</p>
          <p className="font-medium">{k('solutionsHeading')}</p>
          <ol className="list-inside list-decimal space-y-1">
            <li>
              <span className="font-medium">{k('option1Title')}</span> — {k('option1Body')}
            </li>
            <li data-testid="lan-discovery-hotspot">
              {offerHotspot ? (
                <>
                  <span className="font-medium">{k('option2Title')}</span> — {k('option2Body')}
                </>
              ) : (
                <em>{k('option2MacNote')}</em>
              )}
            </li>
            <li>
              <span className="font-medium">{k('option3Title')}</span> — {k('option3Body')}
            </li>
          </ol>
          <p>{k('manualFallback')}</p>
        </WarningBox>
      ) : null}
      {status === 'wrong-network' ? (
        <WarningBox testId="lan-discovery-wrong-network">
          <p>{k('bodyNothingHeard')}</p>
        </WarningBox>
      ) : null}
    </div>
  );
}
