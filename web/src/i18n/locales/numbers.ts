/** Units and counted texts of the screens' numbers (sizes, durations, counts that agree with their noun). */

/** Texts that show a digit system or an identifier on purpose: their digits stay as written. */
export const verbatimDigitKeys = [
  'settings.display.numberFormat.western',
  'settings.display.numberFormat.arabic',
  'syncHub.portPlaceholder',
  'pairing.join.pinPlaceholder',
];

export const ar = {
  'units.gigabytes': 'غيغابايت',
};

export const en = {
  'units.gigabytes': 'GB',
};
