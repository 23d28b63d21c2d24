/**
 * The layout of every route, top to bottom: the status banners in their fixed order, the header,
 * the page, and the pairing approval dialog. It also runs the appointment reminders.
 */

import { useCallback, useEffect, useState } from 'react';
import { Outlet } from 'react-router';
import { RestoreIncompleteBanner } from '../backup/RestoreIncompleteBanner';
import { useDatabase } from '../boot/DatabaseProvider';
import { PairingApprovalDialog, type PairingRequest } from '../pairing/PairingApprovalDialog';
import { isSessionLocked } from '../session/SessionLockGate';
import { LanProgressBanner } from '../sync/LanProgressBanner';
import { NoBackupHostBanner } from '../sync/NoBackupHostBanner';
import { SplitBrainBanner } from '../sync/SplitBrainBanner';
import { UnarbitratedHubBanner } from '../sync/UnarbitratedHubBanner';
import { VersionMismatchBanner } from '../sync/VersionMismatchBanner';
import { isDesktopShell, listenWhileMounted } from '../../lib/desktop';
import { useJoinedDeviceRoster } from '../../lib/pairing/joinedDevices';
import { useAppointmentReminders } from '../../lib/reminders/useAppointmentReminders';
import { AppHeader } from './AppHeader';

/**
 * Pairing requests wait in arrival order, one card per session: a newer request never replaces the
 * one being approved, and a repeated event for a waiting session adds nothing.
 */
export function enqueuePairingRequest(queue: readonly PairingRequest[], request: PairingRequest): PairingRequest[] {
  if (!request || typeof request.session_id !== 'string') return [...queue];
  return queue.some((r) => r.session_id === request.session_id) ? [...queue] : [...queue, request];
}

function usePairingRequests(): [PairingRequest | null, () => void] {
  const [queue, setQueue] = useState<PairingRequest[]>([]);
  useEffect(() => {
    if (!isDesktopShell()) return;
    // A failed registration is ignored: the hub's own screens still list the request.
    return listenWhileMounted<PairingRequest>('pairing-request', (e) => setQueue((q) => enqueuePairingRequest(q, e.payload)));
  }, []);
  const dismiss = useCallback(() => setQueue((q) => q.slice(1)), []);
  return [queue[0] ?? null, dismiss];
}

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
      <PairingApprovalDialog key={pairingRequest?.session_id ?? 'none'} request={pairingRequest} onDismiss={dismissPairingRequest} />
    </div>
  );
}
