/**
 * One per-device display preference in local storage: the value is read once when its module
 * loads (legacy values migrated, unknown values counted as the default), kept in memory, and
 * handed to subscribers; a write that fails still changes the value for this run.
 */

import { useSyncExternalStore } from 'react';
import { logWarn } from '../log';

export interface PreferenceStore<T extends string> {
  readonly key: string;
  readonly defaultValue: T;
  get(): T;
  set(value: T): void;
  subscribe(listener: () => void): () => void;
  /** Reads local storage again (start-up and tests). */
  reload(): T;
}

export interface PreferenceStoreOptions<T extends string> {
  key: string;
  values: readonly T[];
  defaultValue: T;
  /** Old stored spellings and the value they now mean; the new value is written back. */
  legacy?: Readonly<Record<string, T>>;
  /** Log context of a failed read, e.g. "font-size-store.readAndMigrate". */
  readContext: string;
  /** Log context of a failed write, e.g. "font-size-store.setFontSizePreference". */
  writeContext: string;
  /** Applied after every set (the document side of the preference). */
  onSet?: (value: T) => void;
}

function storage(): Storage | undefined {
  return typeof localStorage === 'undefined' ? undefined : localStorage;
}

export function createPreferenceStore<T extends string>(options: PreferenceStoreOptions<T>): PreferenceStore<T> {
  const { key, values, defaultValue, legacy, readContext, writeContext, onSet } = options;
  const listeners = new Set<() => void>();

  const readAndMigrate = (): T => {
    let stored: string | null;
    try {
      const s = storage();
      if (!s) return defaultValue;
      stored = s.getItem(key);
    } catch {
      logWarn({ context: readContext, message: 'localStorage unavailable, using default' });
      return defaultValue;
    }
    if (stored !== null && (values as readonly string[]).includes(stored)) return stored as T;
    if (stored !== null && legacy && Object.prototype.hasOwnProperty.call(legacy, stored)) {
      const migrated = legacy[stored];
      try {
        storage()?.setItem(key, migrated);
      } catch {
        // The migrated value still holds for this run.
      }
      return migrated;
    }
    return defaultValue;
  };

  let current = readAndMigrate();

  return {
    key,
    defaultValue,
    get: () => current,
    set(value: T) {
      current = value;
      try {
        storage()?.setItem(key, value);
      } catch {
        logWarn({ context: writeContext, message: 'Failed to persist preference' });
      }
      onSet?.(value);
      listeners.forEach((l) => l());
    },
    subscribe(listener) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
    reload() {
      current = readAndMigrate();
      listeners.forEach((l) => l());
      return current;
    },
  };
}

/** The store's value in a component; the default outside a browser. */
export function usePreference<T extends string>(store: PreferenceStore<T>): T {
  return useSyncExternalStore(store.subscribe, store.get, () => store.defaultValue);
}
