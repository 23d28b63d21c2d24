/**
 * Base font size: "normal", "large" or "xl" sets the CSS variable --font-size-root (16, 20, 24 px)
 * on the document element; every size of the interface is relative to it. index.html's pre-paint
 * script applies the same keys and sizes before the first paint.
 */

import { createPreferenceStore, usePreference } from '../preferences/store';

export type FontSizePreference = 'normal' | 'large' | 'xl';
export const FONT_SIZE_KEY = 'morvid:font-size';
export const FONT_SIZE_PX: Readonly<Record<FontSizePreference, number>> = { normal: 16, large: 20, xl: 24 };
export const FONT_SIZE_VALUES: readonly FontSizePreference[] = ['normal', 'large', 'xl'];

export function applyFontSize(value: FontSizePreference = fontSizeStore.get()): void {
  if (typeof document === 'undefined') return;
  document.documentElement.style.setProperty('--font-size-root', `${FONT_SIZE_PX[value]}px`);
}

export const fontSizeStore = createPreferenceStore<FontSizePreference>({
  key: FONT_SIZE_KEY,
  values: FONT_SIZE_VALUES,
  defaultValue: 'normal',
  readContext: 'font-size-store.readAndMigrate',
  writeContext: 'font-size-store.setFontSizePreference',
  onSet: applyFontSize,
});

export function setFontSizePreference(value: FontSizePreference): void {
  fontSizeStore.set(value);
}

export function useFontSizePreference(): FontSizePreference {
  return usePreference(fontSizeStore);
}
