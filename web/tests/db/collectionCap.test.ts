import { describe, expect, it } from 'vitest';
import { COLLECTION_CAP, databaseCollectionCap } from '../../src/db/build/collectionLimit';

describe('database library build step', () => {
  const plugin = databaseCollectionCap();
  const transform = plugin.transform as (code: string, id: string) => { code: string } | null;
  const cases = [
    {
      what: 'raises the collection cap',
      id: '/x/node_modules/rxdb/dist/esm/plugins/utils/utils-premium.js',
      code: 'export var NON_PREMIUM_COLLECTION_LIMIT = 13;',
      expected: `export var NON_PREMIUM_COLLECTION_LIMIT = ${COLLECTION_CAP};`,
      missing: 'collection cap not found',
    },
    {
      what: 'lets derived change events go with their bulk',
      id: '/x/node_modules/rxdb/dist/cjs/rx-change-event.js',
      code: 'var EVENT_BULK_CACHE = new Map();\nfunction f() { return EVENT_BULK_CACHE; }',
      expected: 'var EVENT_BULK_CACHE = new WeakMap();\nfunction f() { return EVENT_BULK_CACHE; }',
      missing: 'change event cache not found',
    },
  ];

  it.each(cases)('$what in the library module only', ({ id, code, expected }) => {
    expect(transform(code, id)?.code).toBe(expected);
    expect(transform(code, '/x/src/other.js')).toBeNull();
  });

  it.each(cases)('fails the build when the library no longer has what it rewrites ($what)', ({ id, missing }) => {
    expect(() => transform('export var SOMETHING_ELSE = 1;', id)).toThrow(missing);
  });

  it('rewrites the installed library', async () => {
    const { readFile } = await import('node:fs/promises');
    const { fileURLToPath } = await import('node:url');
    const file = fileURLToPath(new URL('../../node_modules/rxdb/dist/esm/rx-change-event.js', import.meta.url));
    expect(transform(await readFile(file, 'utf8'), file)?.code).toContain('EVENT_BULK_CACHE = new WeakMap()');
  });
});
