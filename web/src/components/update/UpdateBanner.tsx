/** The update banner (its screen arrives with its own feature; until then it renders nothing). */

export function UpdateBanner(): null {
  return null;
}
