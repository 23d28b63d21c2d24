/** The banner shown while a restore is incomplete (its screen arrives with its own feature; until then it renders nothing). */

export function RestoreIncompleteBanner(): null {
  return null;
}
