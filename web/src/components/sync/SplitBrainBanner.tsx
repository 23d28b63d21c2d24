/** The banner of two primary hubs in one clinic (its screen arrives with its own feature; until then it renders nothing). */

export function SplitBrainBanner(): null {
  return null;
}
