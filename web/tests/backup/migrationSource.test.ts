// A collection whose schema migration is still pending keeps its records in the storage of its
// previous version; a backup taken then (the pre-migration backup) reads them from there.
import { createRxDatabase, type RxJsonSchema } from 'rxdb';
import { describe, expect, it } from 'vitest';
import type { ClinicDatabase } from '../../src/db/collections';
import { streamBackupCollections } from '../../src/lib/backup/collect';
import { resolveMigrationSource } from '../../src/lib/backup/migrationSource';
import { freshIndexedDb } from '../db/helpers';

const schema = (version: number): RxJsonSchema<Record<string, unknown>> => ({
  version,
  primaryKey: 'id',
  type: 'object',
  properties: { id: { type: 'string', maxLength: 40 }, fullName: { type: 'string' }, updatedAt: { type: 'number' } },
  required: ['id'],
});

describe('a pending migration', () => {
  it('is backed up from the previous version storage, whole', async () => {
    const { storage } = freshIndexedDb();
    const v0 = await createRxDatabase({ name: 'mig', storage, multiInstance: false });
    await v0.addCollections({ patients: { schema: schema(0) } });
    await v0.patients.bulkInsert([1, 2, 3].map((i) => ({ id: `p${i}`, fullName: `n${i}`, updatedAt: i })));
    await v0.close();

    const v1 = await createRxDatabase({ name: 'mig', storage, multiInstance: false });
    await v1.addCollections({ patients: { schema: schema(1), autoMigrate: false, migrationStrategies: { 1: (d: unknown) => d } } });
    const db = v1 as unknown as ClinicDatabase;
    expect(await v1.patients.count().exec()).toBe(0);
    const source = await resolveMigrationSource(db, 'patients');
    expect(source).toMatchObject({ collection: 'patients', sourceVersion: 0, count: 3 });

    const frames: [string, number, string[]][] = [];
    const result = await streamBackupCollections(
      db,
      (collection, records, _last, frameIndex) => void frames.push([collection, frameIndex, records.map((r) => String(r.id)).sort()]),
      undefined,
      { preResolvedMigratingSources: new Map([['patients', source]]) },
    );
    expect(frames).toEqual([['patients', 0, ['p1', 'p2', 'p3']]]);
    expect(result.counts).toEqual({ patients: 3 });
    await v1.close();
  });
});
