/**
 * The layout of every route, top to bottom: the status banners in their fixed order, the header,
 * the page, and the pairing approval dialog. It also runs the appointment reminders.
 */

import { Outlet } from 'react-router';
import { RestoreIncompleteBanner } from '../backup/RestoreIncompleteBanner';
import { useDatabase } from '../boot/DatabaseProvider';
import { PairingApprovalDialog } from '../pairing/PairingApprovalDialog';
import { usePairingRequests } from '../pairing/pairingQueue';
import { isSessionLocked } from '../session/SessionLockGate';
import { LanProgressBanner } from '../sync/LanProgressBanner';
import { NoBackupHostBanner } from '../sync/NoBackupHostBanner';
import { SplitBrainBanner } from '../sync/SplitBrainBanner';
import { UnarbitratedHubBanner } from '../sync/UnarbitratedHubBanner';
import { VersionMismatchBanner } from '../sync/VersionMismatchBanner';
import { useJoinedDeviceRoster } from '../../lib/pairing/joinedDevices';
import { useAppointmentReminders } from '../../lib/reminders/useAppointmentReminders';
import { AppHeader } from './AppHeader';

export { enqueuePairingRequest } from '../pairing/pairingQueue';

export function AppLayout() {
  const { reminderSource, clinicId, db } = useDatabase();
  const [pairingRequest, dismissPairingRequest] = usePairingRequests();
  useJoinedDeviceRoster(db);
  useAppointmentReminders({ source: reminderSource, clinicId, isLocked: isSessionLocked });

  return (
    <div className="flex min-h-screen flex-col">
      <RestoreIncompleteBanner />
      <VersionMismatchBanner />
      <UnarbitratedHubBanner />
      <LanProgressBanner />
      <SplitBrainBanner />
      <NoBackupHostBanner />
      <AppHeader />
      <main className="flex-1 p-6" data-testid="app-main">
        <Outlet />
      </main>
      <PairingApprovalDialog
        key={pairingRequest?.request.session_id ?? 'none'}
        request={pairingRequest?.request ?? null}
        receivedAt={pairingRequest?.receivedAt}
        onDismiss={dismissPairingRequest}
      />
    </div>
  );
}
