/** The backup section of the settings (backup tab and desktop tab) (its screen arrives with its own feature; until then it renders nothing). */

export function BackupSection(): null {
  return null;
}
