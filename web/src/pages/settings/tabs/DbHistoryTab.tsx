/** The settings tab "dbHistory": the database history (it arrives with its feature; until then the tab is empty). */

export function DbHistoryTab(): null {
  return null;
}
