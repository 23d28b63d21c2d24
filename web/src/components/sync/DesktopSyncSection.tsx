/** The sync hub card, device list and conflict review queue of the desktop tab (its screen arrives with its own feature; until then it renders nothing). */

export function DesktopSyncSection(): null {
  return null;
}
