/** The digits used for numbers and dates: "latn" (Western, the default) or "arab" (Arabic-Indic). */

import { createPreferenceStore, usePreference } from './store';

export type NumberingSystem = 'arab' | 'latn';
export const NUMBERING_SYSTEM_KEY = 'morvid-number-format';

export const numberingSystemStore = createPreferenceStore<NumberingSystem>({
  key: NUMBERING_SYSTEM_KEY,
  values: ['arab', 'latn'],
  defaultValue: 'latn',
  legacy: { arabic: 'arab', western: 'latn' },
  readContext: 'preference-store.readAndMigrate',
  writeContext: 'preference-store.setNumberingSystem',
});

export function getNumberingSystem(): NumberingSystem {
  return numberingSystemStore.get();
}

export function setNumberingSystem(value: NumberingSystem): void {
  numberingSystemStore.set(value);
}

export function useNumberingSystem(): NumberingSystem {
  return usePreference(numberingSystemStore);
}
