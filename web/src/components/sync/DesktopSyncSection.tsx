/** The desktop tab's sync part: the hub card, the clinic's devices and the conflict review queue. */

import { ConflictReviewQueue } from './ConflictReviewQueue';
import { DeviceList } from './DeviceList';
import { HubCard } from './HubCard';

export function DesktopSyncSection() {
  return (
    <div className="flex flex-col gap-6" data-testid="desktop-sync-section">
      <HubCard />
      <DeviceList />
      <ConflictReviewQueue />
    </div>
  );
}
