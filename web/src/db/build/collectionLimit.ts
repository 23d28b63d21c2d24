/**
 * Build step for the database library, applied when its modules are bundled (Vite, Vitest and the
 * dependency pre-bundler of the dev server):
 * - Its open-source build caps the number of collections open at once below what this product
 *   keeps open (the fifteen clinic collections plus the dry run's throw-away patients collection).
 *   The library's own source invites replacing that check in one's own build; this raises the cap
 *   to COLLECTION_CAP.
 * - It keeps the change events it derives from each written bulk in a Map keyed by the bulk, never
 *   emptied: every document written while anything watches a collection's changes (the clock
 *   middleware always does) stayed in memory for the life of the page, a first sync of a large
 *   clinic all of them. A WeakMap gives the same answers and lets a bulk go once nothing holds it.
 */

import { readFile } from 'node:fs/promises';
import type { Plugin as VitePlugin } from 'vite';

export const COLLECTION_CAP = 16;

interface Rewrite {
  module: RegExp;
  declaration: RegExp;
  replacement: string;
  missing: string;
}

const REWRITES: readonly Rewrite[] = [
  {
    module: /[\\/]rxdb[\\/]dist[\\/](esm|cjs)[\\/]plugins[\\/]utils[\\/]utils-premium\.js$/,
    declaration: /(NON_PREMIUM_COLLECTION_LIMIT\s*=\s*)\d+/,
    replacement: `$1${COLLECTION_CAP}`,
    missing: 'collection cap',
  },
  {
    module: /[\\/]rxdb[\\/]dist[\\/](esm|cjs)[\\/]rx-change-event\.js$/,
    declaration: /(EVENT_BULK_CACHE\s*=\s*new\s+)Map\(\)/,
    replacement: '$1WeakMap()',
    missing: 'change event cache',
  },
];

const LIBRARY_MODULES = new RegExp(REWRITES.map((r) => r.module.source).join('|'));

function rewrite(code: string, id: string): string | null {
  const step = REWRITES.find((r) => r.module.test(id));
  if (!step) return null;
  if (!step.declaration.test(code)) throw new Error(`${step.missing} not found in ${id}`);
  return code.replace(step.declaration, step.replacement);
}

/** Vite and Vitest: rewrite the library's modules where they are transformed. */
export function databaseCollectionCap(): VitePlugin {
  return {
    name: 'morvid-database-collection-cap',
    enforce: 'pre',
    transform(code, id) {
      const file = id.split('?')[0];
      const rewritten = rewrite(code, file);
      return rewritten === null ? null : { code: rewritten, map: null };
    },
  };
}

/** The dev server's dependency pre-bundler (esbuild) does not run Vite transforms; same rewrites there. */
export const databaseCollectionCapEsbuild = {
  name: 'morvid-database-collection-cap',
  setup(build: {
    onLoad(
      options: { filter: RegExp },
      callback: (args: { path: string }) => Promise<{ contents: string; loader: 'js' }>,
    ): void;
  }) {
    build.onLoad({ filter: LIBRARY_MODULES }, async (args) => {
      const code = await readFile(args.path, 'utf8');
      return { contents: rewrite(code, args.path) ?? code, loader: 'js' };
    });
  },
};
