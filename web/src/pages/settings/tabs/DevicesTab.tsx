/** The settings tab "devices": devices and pairing (it arrives with its feature; until then the tab is empty). */

export function DevicesTab(): null {
  return null;
}
