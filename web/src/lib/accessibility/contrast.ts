/**
 * Contrast: "on" and "off" set data-contrast on the document element, "auto" removes it so that the
 * style sheet follows the system's prefers-contrast: more. index.html's pre-paint script applies
 * the same key and values before the first paint.
 */

import { logInfo } from '../log';
import { createPreferenceStore, usePreference } from '../preferences/store';

export type ContrastPreference = 'on' | 'off' | 'auto';
export const CONTRAST_KEY = 'morvid:contrast';
export const CONTRAST_VALUES: readonly ContrastPreference[] = ['on', 'off', 'auto'];
const MEDIA_QUERY = '(prefers-contrast: more)';

export function applyContrast(value: ContrastPreference = contrastStore.get()): void {
  if (typeof document === 'undefined') return;
  const root = document.documentElement;
  if (value === 'auto') root.removeAttribute('data-contrast');
  else root.setAttribute('data-contrast', value);
}

export const contrastStore = createPreferenceStore<ContrastPreference>({
  key: CONTRAST_KEY,
  values: CONTRAST_VALUES,
  defaultValue: 'auto',
  readContext: 'contrast-store.readAndMigrate',
  writeContext: 'contrast-store.setContrastPreference',
  onSet: applyContrast,
});

export function setContrastPreference(value: ContrastPreference): void {
  contrastStore.set(value);
}

export function useContrastPreference(): ContrastPreference {
  return usePreference(contrastStore);
}

let removeMediaListener: (() => void) | null = null;

/** Re-applies an "auto" preference when the system's contrast wish changes; replaces an earlier listener. */
export function initContrastMediaListener(): void {
  removeMediaListener?.();
  removeMediaListener = null;
  if (typeof window === 'undefined' || typeof window.matchMedia !== 'function') return;
  const query = window.matchMedia(MEDIA_QUERY);
  const onChange = () => {
    if (contrastStore.get() === 'auto') applyContrast('auto');
  };
  query.addEventListener('change', onChange);
  removeMediaListener = () => query.removeEventListener('change', onChange);
  logInfo({ context: 'contrast-store.initContrastMediaListener', message: 'registered prefers-contrast:more listener' });
}
