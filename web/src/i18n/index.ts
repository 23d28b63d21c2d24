/**
 * The UI's translations: one namespace "common", Arabic the default and the fallback, English the
 * second language. The language is read from and written to local storage ("morvid-language")
 * only; the document's lang and dir follow every change.
 */

import i18next, { type i18n as I18n } from 'i18next';
import { initReactI18next } from 'react-i18next';
import { mergeLocaleModules, type LocaleModule } from './merge';
import { tanweenOnLetters } from './tanween';
import { invoke, isDesktopShell } from '../lib/desktop';
import { interpolatedValue } from '../lib/locale/format';
import { getNumberingSystem, numberingSystemStore } from '../lib/preferences/numberingSystem';
import { tableDigitsInSystem } from './digits';

export type Language = 'ar' | 'en';
export const SUPPORTED_LANGUAGES: readonly Language[] = ['ar', 'en'];
export const DEFAULT_LANGUAGE: Language = 'ar';
export const LANGUAGE_STORAGE_KEY = 'morvid-language';
/** Declared for the translation layer; they hold nothing and nothing is looked up in them. */
export const NAMESPACES = ['common', 'patients', 'appointments', 'settings'] as const;

const modules = import.meta.glob<LocaleModule>('./locales/*.ts', { eager: true });
const merged = mergeLocaleModules(modules);
export const translationTables = { ...merged, ar: tanweenOnLetters(merged.ar) };

export function isLanguage(value: unknown): value is Language {
  return value === 'ar' || value === 'en';
}

/** The stored language; anything but the two languages (or unreadable storage) means Arabic. */
export function readStoredLanguage(): Language {
  try {
    const stored = globalThis.localStorage?.getItem(LANGUAGE_STORAGE_KEY);
    return isLanguage(stored) ? stored : DEFAULT_LANGUAGE;
  } catch {
    return DEFAULT_LANGUAGE;
  }
}

export function languageDirection(language: string | undefined): 'rtl' | 'ltr' {
  return language === 'ar' ? 'rtl' : 'ltr';
}

function applyDocumentLanguage(language: string) {
  if (typeof document === 'undefined') return;
  const root = document.documentElement;
  root.setAttribute('lang', language);
  root.setAttribute('dir', languageDirection(language));
}

function persistLanguage(language: string) {
  try {
    globalThis.localStorage?.setItem(LANGUAGE_STORAGE_KEY, language);
  } catch {
    // The language still changes for this run.
  }
}

/** The desktop shell's GTK dialogs (file chooser, print, message boxes) speak the UI's language. */
function tellShellLanguage(language: string) {
  if (!isDesktopShell()) return;
  invoke<boolean>('plugin:dialog|language', { language }).catch(() => undefined);
}

/** The keys whose digits stay as written: the deliberately Latin texts and the declared ones. */
const verbatimDigitKeys = new Set([...translationTables.latinOnlyKeys, ...translationTables.verbatimDigitKeys]);

/** Both tables with their own digits in the numbering preference's digits. */
function tablesInDigits() {
  const system = getNumberingSystem();
  return {
    ar: tableDigitsInSystem(translationTables.ar, system, verbatimDigitKeys),
    en: tableDigitsInSystem(translationTables.en, system, verbatimDigitKeys),
  };
}

let initialised = false;

/** Initialises the shared instance once (synchronously: the tables are bundled) and returns it. */
export function initI18n(): I18n {
  if (initialised) return i18next;
  initialised = true;
  const lng = readStoredLanguage();
  const tables = tablesInDigits();
  void i18next.use(initReactI18next).init({
    lng,
    fallbackLng: DEFAULT_LANGUAGE,
    supportedLngs: [...SUPPORTED_LANGUAGES],
    ns: [...NAMESPACES],
    defaultNS: 'common',
    keySeparator: false,
    nsSeparator: false,
    pluralSeparator: '_',
    initAsync: false,
    returnNull: false,
    // Every value goes through interpolatedValue: numbers are written in the preferred digits.
    // (A missing value must stay undefined for i18next's own handling, hence the cast.)
    interpolation: { escapeValue: false, alwaysFormat: true, format: (value, format, language) => interpolatedValue(value, format, language) as string },
    react: { useSuspense: false },
    // No library notices on the console (it is forwarded to the native log).
    showSupportNotice: false,
    resources: {
      ar: { common: tables.ar },
      en: { common: tables.en },
    },
  });
  applyDocumentLanguage(i18next.language);
  tellShellLanguage(i18next.language);
  i18next.on('languageChanged', (language) => {
    persistLanguage(language);
    applyDocumentLanguage(language);
    tellShellLanguage(language);
  });
  // A new numbering preference: the texts' own digits change, and every translated screen renders
  // again (the same signal as a new language, without changing it).
  numberingSystemStore.subscribe(() => {
    const next = tablesInDigits();
    i18next.addResourceBundle('ar', 'common', next.ar, false, true);
    i18next.addResourceBundle('en', 'common', next.en, false, true);
    i18next.emit('languageChanged', i18next.language);
  });
  return i18next;
}

/** The language toggle's rule: Arabic becomes English, anything else Arabic. */
export function toggleLanguage(): Promise<unknown> {
  const next: Language = i18next.language === 'ar' ? 'en' : 'ar';
  return i18next.changeLanguage(next);
}

export { i18next as i18n };
