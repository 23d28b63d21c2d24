/** The settings tab "import": import profiles and the new-import button (it arrives with its feature; until then the tab is empty). */

export function ImportTab(): null {
  return null;
}
