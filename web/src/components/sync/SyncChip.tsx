/** The sync status chip of the header (its screen arrives with its own feature; until then it renders nothing). */

export function SyncChip(): null {
  return null;
}
