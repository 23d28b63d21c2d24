/** The settings tab "doctors": the doctor list with its add button (it arrives with its feature; until then the tab is empty). */

export function DoctorsTab(): null {
  return null;
}
