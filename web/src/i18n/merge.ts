/**
 * The translation table is assembled from one module per area (src/i18n/locales/<area>.ts), each
 * holding an Arabic and an English tree. Keys are flat strings whose dots are ordinary characters:
 * a tree is flattened by joining its path with dots, and a member name may itself contain dots, so
 * "visit.type" and "visit.type.initial" can both exist ({ visit: { type: …, 'type.initial': … } }).
 */

export interface LocaleTree {
  readonly [key: string]: string | LocaleTree;
}

export interface LocaleModule {
  readonly ar?: LocaleTree;
  readonly en?: LocaleTree;
  /** Latin words allowed inside this area's Arabic texts (product and technical names). */
  readonly latinWords?: readonly string[];
  /** Keys whose Arabic text is deliberately not Arabic (for example the name "English"). */
  readonly latinOnlyKeys?: readonly string[];
  /** Keys whose digits are shown as written, whatever the numbering preference (a digit system on show, a port). */
  readonly verbatimDigitKeys?: readonly string[];
}

export type FlatTable = Record<string, string>;

export interface MergedTables {
  ar: FlatTable;
  en: FlatTable;
  /** Keys defined more than once in one language, with the areas that define them. */
  duplicates: string[];
  latinWords: Set<string>;
  latinOnlyKeys: Set<string>;
  verbatimDigitKeys: Set<string>;
}

function flattenInto(tree: LocaleTree, prefix: string, out: Map<string, string>, dupes: string[], where: string) {
  for (const [name, value] of Object.entries(tree)) {
    const key = prefix ? `${prefix}.${name}` : name;
    if (typeof value === 'string') {
      if (out.has(key)) dupes.push(`${key} (${where})`);
      else out.set(key, value);
    } else {
      flattenInto(value, key, out, dupes, where);
    }
  }
}

/** The area name of a module path such as "./locales/frame.ts". */
export function areaOf(path: string): string {
  return path.replace(/^.*\//, '').replace(/\.[cm]?[jt]sx?$/, '');
}

export function mergeLocaleModules(modules: Record<string, LocaleModule>): MergedTables {
  const tables: Record<'ar' | 'en', Map<string, string>> = { ar: new Map(), en: new Map() };
  const origin: Record<'ar' | 'en', Map<string, string>> = { ar: new Map(), en: new Map() };
  const duplicates: string[] = [];
  const latinWords = new Set<string>();
  const latinOnlyKeys = new Set<string>();
  const verbatimDigitKeys = new Set<string>();
  for (const path of Object.keys(modules).sort()) {
    const mod = modules[path];
    const area = areaOf(path);
    for (const lang of ['ar', 'en'] as const) {
      const tree = mod[lang];
      if (!tree) continue;
      const local = new Map<string, string>();
      const localDupes: string[] = [];
      flattenInto(tree, '', local, localDupes, area);
      duplicates.push(...localDupes.map((d) => `${lang}: ${d}`));
      for (const [key, value] of local) {
        if (tables[lang].has(key)) {
          duplicates.push(`${lang}: ${key} (${origin[lang].get(key)}, ${area})`);
          continue;
        }
        tables[lang].set(key, value);
        origin[lang].set(key, area);
      }
    }
    mod.latinWords?.forEach((w) => latinWords.add(w));
    mod.latinOnlyKeys?.forEach((k) => latinOnlyKeys.add(k));
    mod.verbatimDigitKeys?.forEach((k) => verbatimDigitKeys.add(k));
  }
  return {
    ar: Object.fromEntries(tables.ar),
    en: Object.fromEntries(tables.en),
    duplicates,
    latinWords,
    latinOnlyKeys,
    verbatimDigitKeys,
  };
}

/** The six plural suffixes of the table; every plural key carries all of them in both languages. */
export const PLURAL_SUFFIXES = ['_zero', '_one', '_two', '_few', '_many', '_other'] as const;

/** The base keys that have at least one plural form in the table. */
export function pluralBaseKeys(table: FlatTable): string[] {
  const bases = new Set<string>();
  for (const key of Object.keys(table)) {
    for (const suffix of PLURAL_SUFFIXES) {
      if (key.endsWith(suffix)) bases.add(key.slice(0, -suffix.length));
    }
  }
  return [...bases].sort();
}
