/**
 * Names of backup files: "morvid-backup-YYYY-MM-DD-HHMMSS.morvid" in local time, the JSON export's
 * "morvid-backup-YYYY-MM-DD.json", safety snapshots "safety-<ms>.morvidbk", and the temporary
 * names the writers leave behind when they are cut off (the only names clean-up ever removes).
 */

export const BACKUP_EXTENSION = '.morvid';
export const SAFETY_SNAPSHOT_EXTENSION = '.morvidbk';
export const TMP_SUFFIX = '.tmp';
export const MIGRATION_BACKUPS_FOLDER = 'migration-backups';

const two = (n: number) => String(n).padStart(2, '0');

function localDate(d: Date): string {
  return `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())}`;
}

export function generateBackupFilename(now: Date = new Date()): string {
  return `morvid-backup-${localDate(now)}-${two(now.getHours())}${two(now.getMinutes())}${two(now.getSeconds())}${BACKUP_EXTENSION}`;
}

export function jsonExportFilename(now: Date = new Date()): string {
  return `morvid-backup-${localDate(now)}.json`;
}

export function safetySnapshotFilename(ms: number = Date.now()): string {
  return `safety-${ms}${SAFETY_SNAPSHOT_EXTENSION}`;
}

const BACKUP_NAME = /morvid-backup-(\d{4})-(\d{2})-(\d{2})-(\d{2})(\d{2})(\d{2})\.morvid$/;

/** The local time a backup file name carries, in ms; null for any other name. */
export function parseDateFromFilename(name: string): number | null {
  const m = BACKUP_NAME.exec(name);
  if (!m) return null;
  const [year, month, day, hour, minute, second] = m.slice(1).map(Number);
  const date = new Date(year, month - 1, day, hour, minute, second);
  if (date.getMonth() !== month - 1 || date.getDate() !== day || hour > 23 || minute > 59 || second > 59) return null;
  return date.getTime();
}

// The temporary names this program writes: a backup or snapshot being written, a destination's
// write probe, and the shell's own temporary file beside any of them ("<name>.<8 hex>.tmp", left
// by a copy or a write cut off by a crash). Anything else ending in ".tmp" belongs to someone else.
const SHELL_TMP = '(\\.[0-9a-f]{8}\\.tmp)?';
const OWN_TMP_NAMES = [
  new RegExp(`\\.morvid(\\.tmp${SHELL_TMP}|\\.[0-9a-f]{8}\\.tmp)$`),
  new RegExp(`\\.morvidbk(\\.tmp${SHELL_TMP}|\\.[0-9a-f]{8}\\.tmp)$`),
  new RegExp(`^morvid-write-probe-[0-9a-f]{8}\\.tmp${SHELL_TMP}$`),
];

export function isOwnTemporaryName(name: string): boolean {
  return OWN_TMP_NAMES.some((re) => re.test(name));
}
