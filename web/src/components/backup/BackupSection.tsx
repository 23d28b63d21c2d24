/**
 * The backup section of the settings (backup tab and desktop tab). The restore card is here; the
 * backup destinations, the manual backup and its schedule arrive with their own feature.
 */

import { RestoreCard } from './RestoreCard';

export function BackupSection() {
  return (
    <div className="space-y-4">
      <RestoreCard />
    </div>
  );
}
