/**
 * Whether the opened database needs a migration before the application may be shown, read together
 * with the pending-migration marker that an update leaves behind.
 */

import type { ClinicDatabase } from '../../db';
// The collections are created with their migration steps: they must be registered before any open.
import '../migration/strategies';
import { collectionNeedsMigration } from '../migration/engine';
import { invoke, isDesktopShell } from '../desktop';
import { errorMessage, logInfo } from '../log';

export interface MigrationNeed {
  collections: { name: string }[];
  markerVersion: string | null;
}

interface MarkerAnswer {
  status?: string;
  fromVersion?: string;
  file?: string;
}

async function readMarker(): Promise<string | null> {
  if (!isDesktopShell()) return null;
  try {
    const answer = await invoke<MarkerAnswer | null>('read_pending_migration_marker');
    if (answer?.status === 'valid' && answer.fromVersion) {
      logInfo({ context: 'migration', action: 'marker-detected', fromVersion: answer.fromVersion });
      return answer.fromVersion;
    }
    if (answer?.status === 'malformed') logInfo({ context: 'migration', action: 'marker-format-invalid', file: answer.file });
  } catch (err) {
    logInfo({ context: 'migration', action: 'marker-read-failed', error: errorMessage(err) });
  }
  return null;
}

export async function deleteMarker(fromVersion: string): Promise<void> {
  try {
    await invoke('delete_pending_migration_marker', { fromVersion });
    logInfo({ context: 'migration', action: 'marker-deleted', fromVersion });
  } catch (err) {
    logInfo({ context: 'migration', action: 'marker-delete-failed', error: errorMessage(err) });
  }
}

/** The collections needing a migration (null when none does, or the check failed). */
export async function checkPendingMigration(db: ClinicDatabase): Promise<MigrationNeed | null> {
  try {
    const [needs, markerVersion] = await Promise.all([
      Promise.all(Object.entries(db.collections).map(async ([name, c]) => ((await collectionNeedsMigration(c)) ? name : null))),
      readMarker(),
    ]);
    const names = needs.filter((n): n is string => n !== null);
    if (names.length > 0) {
      logInfo({ context: 'migration', action: 'migration-needed', collections: names, pendingMarker: markerVersion !== null });
      return { collections: names.map((name) => ({ name })), markerVersion };
    }
    if (markerVersion !== null) {
      await deleteMarker(markerVersion);
      logInfo({ context: 'migration', action: 'marker-cleared-no-migration', fromVersion: markerVersion });
    }
    return null;
  } catch (err) {
    logInfo({ context: 'migration', action: 'migration-check-failed', error: errorMessage(err) });
    return null;
  }
}
