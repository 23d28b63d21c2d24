// The pre-flight: the estimate's range, the seeded sample, the count of records to move, and the
// dry run's throw-away database, gone afterwards even when the dry run failed.
import 'fake-indexeddb/auto';
import { describe, expect, it } from 'vitest';
import { countMigrationSourceDocs, etaRangeMinutes, runMigrationPreflight } from '../../src/lib/migration/preflight';
import { DEFAULT_SEED, generateLargePatientFixture } from '../../src/lib/migration/sampleFixture';
import { baseMemoryStorage, oldPatient, openClinic, writeOldDatabase } from './fixture';

describe('etaRangeMinutes', () => {
  it.each([
    [0, 1, 3],
    [90_000, 1, 3],
    [330_000, 5, 7],
    [900_000, 15, 17],
    [1_230_000, 20, 22],
  ])('%i ms → %i–%i minutes', (ms, low, high) => {
    expect(etaRangeMinutes(ms)).toEqual({ low, high });
  });
});

describe('the sample generator', () => {
  it('is deterministic for one seed, with exactly 10 of 100 English surnames', () => {
    const a = generateLargePatientFixture({ patientCount: 100, seed: DEFAULT_SEED });
    const b = generateLargePatientFixture({ patientCount: 100 });
    expect(a).toEqual(b);
    expect(a).toHaveLength(100);
    expect(a.filter((p) => /[A-Za-z]/.test(p.fullName))).toHaveLength(10);
    expect(generateLargePatientFixture({ patientCount: 100, seed: 1 })).not.toEqual(a);
    expect(a.map((p) => p.id)).toEqual([...a.map((p) => p.id)].sort());
    for (const p of a) {
      expect(p.id).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
      expect(p.phone === '' || /^09\d{8}$/.test(p.phone)).toBe(true);
      expect(p.nationalId === '' || /^\d{11}$/.test(p.nationalId)).toBe(true);
      expect(p.updatedAt).toBeGreaterThanOrEqual(p.createdAt);
      expect(p.createdAt).toBeGreaterThanOrEqual(Date.parse('2026-01-01T00:00:00.000Z') - 730 * 86_400_000);
      expect(Object.keys(p).slice(0, 3)).toEqual(['id', 'fullName', 'fatherName']);
    }
  });

  it('keeps its ratios over a large sample', () => {
    const many = generateLargePatientFixture({ patientCount: 5000 });
    const share = (f: (p: (typeof many)[number]) => boolean) => many.filter(f).length / many.length;
    expect(share((p) => p.phone !== '')).toBeCloseTo(0.95, 1);
    expect(share((p) => p.fatherName !== '')).toBeCloseTo(0.75, 1);
    expect(share((p) => p.yearOfBirth !== undefined)).toBeCloseTo(0.6, 1);
    expect(share((p) => p.nationalId !== '')).toBeCloseTo(0.2, 1);
    expect(share((p) => p.gender === 'male')).toBeCloseTo(0.55, 1);
  });
});

/** No IndexedDB database of the throw-away database's storages is left. */
async function gone(name: string): Promise<boolean> {
  const left = (await indexedDB.databases()).filter((d) => d.name?.includes(name));
  return left.length === 0;
}

describe('the dry run', () => {
  it('times 100 patients, scales to the count and leaves no database behind', async () => {
    let name = '';
    const seen: string[] = [];
    const open = indexedDB.open.bind(indexedDB);
    indexedDB.open = (n: string, v?: number) => (seen.push(n), open(n, v));
    const result = await runMigrationPreflight(330_000, { onDatabaseName: (n) => (name = n) });
    indexedDB.open = open;
    expect(name).toMatch(/^preflight-\d+-[0-9a-z]{4}$/);
    // It ran where the clinic database lives, and its storages are gone again.
    expect(seen.some((n) => n.includes(name))).toBe(true);
    expect(result.sampleSize).toBe(100);
    expect(result.sampleCopyMs).toBeGreaterThan(0);
    expect(result.sampleCopyMs).toBeLessThanOrEqual(result.sampleWallTimeMs);
    expect(result.etaMs).toBe(Math.round(result.sampleWallTimeMs - result.sampleCopyMs + result.sampleCopyMs * 3300));
    expect(await gone(name)).toBe(true);
    expect((await runMigrationPreflight(0)).etaMs).toBe(0);
  });

  it('reports a failing migration and still removes its database', async () => {
    let name = '';
    const failing = Object.fromEntries(
      Array.from({ length: 11 }, (_, i) => [
        i + 1,
        () => {
          throw new Error('step broke');
        },
      ]),
    );
    await expect(runMigrationPreflight(10, { onDatabaseName: (n) => (name = n), strategies: failing })).rejects.toThrow(
      /^\[Morvid\] preflight migration emitted ERROR: \{.*step broke/,
    );
    expect(await gone(name)).toBe(true);
  });
});

describe('countMigrationSourceDocs', () => {
  it('counts the live records of the source version, else the live collection', async () => {
    const base = baseMemoryStorage();
    const name = `cnt${Math.random().toString(36).slice(2, 8)}`;
    await writeOldDatabase(name, base, {
      patients: { version: 10, docs: Array.from({ length: 30 }, (_, i) => oldPatient(i)), deletedIds: ['p-000001', 'p-000002'] },
    });
    const db = await openClinic(name, base);
    const collections = [
      { name: 'patients', collection: db.patients },
      { name: 'visits', collection: db.visits },
    ];
    expect(await countMigrationSourceDocs(db, collections as never)).toBe(28);
    expect(await countMigrationSourceDocs(db, collections as never, { patients: 11 })).toBe(0);
    await db.close();
  });
});
