/** The LAN sync progress banner (its screen arrives with its own feature; until then it renders nothing). */

export function LanSyncProgressBanner(): null {
  return null;
}
