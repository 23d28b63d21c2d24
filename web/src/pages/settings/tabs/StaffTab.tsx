/** The settings tab "staff": the staff list with its add button (it arrives with its feature; until then the tab is empty). */

export function StaffTab(): null {
  return null;
}
