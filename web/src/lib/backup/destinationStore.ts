/**
 * The stored list of backup destinations: local storage "morvid_backup_destinations", a JSON
 * array; a missing, unparsable or non-array value reads as an empty list. A leaf module, so the
 * catalog can read the retention days without the writer's imports.
 */

export type BackupDestinationType = 'usb' | 'network' | 'local';

export interface BackupDestination {
  id: string;
  path: string;
  label: string;
  type: BackupDestinationType;
  retentionDays: number;
  enabled: boolean;
  lastBackupAt: number | null;
  lastBackupError: string | null;
}

export const BACKUP_DESTINATIONS_KEY = 'morvid_backup_destinations';

export function getBackupDestinations(): BackupDestination[] {
  try {
    const parsed: unknown = JSON.parse(localStorage.getItem(BACKUP_DESTINATIONS_KEY) ?? '[]');
    return Array.isArray(parsed) ? (parsed as BackupDestination[]) : [];
  } catch {
    return [];
  }
}

export function getEnabledBackupDestinations(): BackupDestination[] {
  return getBackupDestinations().filter((d) => d.enabled);
}

export function persistBackupDestinations(list: BackupDestination[]): void {
  try {
    localStorage.setItem(BACKUP_DESTINATIONS_KEY, JSON.stringify(list));
  } catch {
    console.error('[Morvid] Failed to persist backup destinations');
  }
}

export function updateBackupDestination(id: string, fields: Partial<BackupDestination>): BackupDestination | null {
  const list = getBackupDestinations();
  const index = list.findIndex((d) => d.id === id);
  if (index < 0) return null;
  const updated = { ...list[index], ...fields, id };
  list[index] = updated;
  persistBackupDestinations(list);
  return updated;
}
