/**
 * Joining a clinic that runs on the network (PIN, key exchange, host approval). The pairing screens
 * arrive with device pairing; until then this says so and offers the way back.
 */

import { useTranslation } from 'react-i18next';
import type { HubRecord } from '../boot/FirstLaunchFork';
import { Button } from '../common/Button';
import { BootCard } from '../boot/BootCard';

export interface JoinResult {
  dbPassword: string;
  deviceUnlockSecret: string;
  clinicId: string;
  deviceName: string;
  hostIp: string;
  hostPort: number;
  hostDeviceId: string;
}

export interface JoinClinicFlowProps {
  onJoinComplete: (result: JoinResult) => void;
  preselectedHub?: HubRecord;
  onBack?: () => void;
}

export function JoinClinicFlow({ onBack }: JoinClinicFlowProps) {
  const { t } = useTranslation();
  return (
    <BootCard withToggle testId="join-clinic-flow">
      <h1 className="text-xl font-semibold">{t('pairing.join.title')}</h1>
      <p className="mt-2 text-sm text-muted-foreground">{t('pairing.join.unavailable')}</p>
      {onBack ? (
        <Button variant="outline" className="mt-4" onClick={onBack}>
          {t('recovery.back')}
        </Button>
      ) : null}
    </BootCard>
  );
}
