/** The banner of a hub that no election has confirmed (its screen arrives with its own feature; until then it renders nothing). */

export function UnarbitratedHubBanner(): null {
  return null;
}
