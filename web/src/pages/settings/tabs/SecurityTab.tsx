/** The settings tab "security": the password and recovery key settings (it arrives with its feature; until then the tab is empty). */

export function SecurityTab(): null {
  return null;
}
