/**
 * Build step for the database library: its open-source build caps the number of collections open at
 * once below what this product keeps open (the fifteen clinic collections plus the dry run's
 * throw-away patients collection). The library's own source invites replacing that check in one's
 * own build; this raises the cap to COLLECTION_CAP when the module is bundled (Vite, Vitest and the
 * dependency pre-bundler of the dev server).
 */

import { readFile } from 'node:fs/promises';
import type { Plugin as VitePlugin } from 'vite';

export const COLLECTION_CAP = 16;

const LIMIT_MODULE = /[\\/]rxdb[\\/]dist[\\/](esm|cjs)[\\/]plugins[\\/]utils[\\/]utils-premium\.js$/;
const LIMIT_DECLARATION = /(NON_PREMIUM_COLLECTION_LIMIT\s*=\s*)\d+/;

function raiseCap(code: string, id: string): string {
  if (!LIMIT_DECLARATION.test(code)) throw new Error(`collection cap not found in ${id}`);
  return code.replace(LIMIT_DECLARATION, `$1${COLLECTION_CAP}`);
}

/** Vite and Vitest: rewrite the cap where the module is transformed. */
export function databaseCollectionCap(): VitePlugin {
  return {
    name: 'morvid-database-collection-cap',
    enforce: 'pre',
    transform(code, id) {
      const file = id.split('?')[0];
      return LIMIT_MODULE.test(file) ? { code: raiseCap(code, file), map: null } : null;
    },
  };
}

/** The dev server's dependency pre-bundler (esbuild) does not run Vite transforms; same rewrite there. */
export const databaseCollectionCapEsbuild = {
  name: 'morvid-database-collection-cap',
  setup(build: {
    onLoad(
      options: { filter: RegExp },
      callback: (args: { path: string }) => Promise<{ contents: string; loader: 'js' }>,
    ): void;
  }) {
    build.onLoad({ filter: LIMIT_MODULE }, async (args) => ({
      contents: raiseCap(await readFile(args.path, 'utf8'), args.path),
      loader: 'js',
    }));
  },
};
