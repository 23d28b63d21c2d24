import { describe, expect, it } from 'vitest';
import { COLLECTION_CAP, databaseCollectionCap } from '../../src/db/build/collectionLimit';

describe('database library build step', () => {
  const plugin = databaseCollectionCap();
  const transform = plugin.transform as (code: string, id: string) => { code: string } | null;
  const id = '/x/node_modules/rxdb/dist/esm/plugins/utils/utils-premium.js';

  it('raises the collection cap in the library module only', () => {
    expect(transform('export var NON_PREMIUM_COLLECTION_LIMIT = 13;', id)?.code).toBe(
      `export var NON_PREMIUM_COLLECTION_LIMIT = ${COLLECTION_CAP};`,
    );
    expect(transform('export var NON_PREMIUM_COLLECTION_LIMIT = 13;', '/x/src/other.js')).toBeNull();
  });

  it('fails the build when the library no longer declares the cap', () => {
    expect(() => transform('export var SOMETHING_ELSE = 1;', id)).toThrow('collection cap not found');
  });
});
