/** The banner of a clinic without a second host-capable device (its screen arrives with its own feature; until then it renders nothing). */

export function NoBackupHostBanner(): null {
  return null;
}
