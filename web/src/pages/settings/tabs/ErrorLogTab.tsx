/** The settings tab "errorLog": the error log (it arrives with its feature; until then the tab is empty). */

export function ErrorLogTab(): null {
  return null;
}
