// Reads of a few fields of many stored documents (queryFieldsIncludingDeleted), and the digest's
// read built on it: the same records and values as a whole read, deleted ones included, in the
// query's order; encrypted fields that were not asked for are never decrypted, so a damaged one
// does not stop the read.
import { describe, expect, it } from 'vitest';
import { queryFieldsIncludingDeleted, queryIncludingDeleted, softDeleteDocument } from '../../src/db/access';
import { underlyingDatabaseName } from '../../src/db/collections';
import { patientSchema } from '../../src/db/schemas';
import { readLocalDigestEntries } from '../../src/lib/sync/convergence/digest';
import { clinicDatabasePerTest, patchStoredRow, samplePatient, testId as id } from './helpers';

const ALL = 2 ** 32 - 1;
const openDatabase = clinicDatabasePerTest('fields');

async function seeded(storage: 'indexeddb' | 'memory') {
  const opened = await openDatabase(storage);
  // Stamps out of key order, so that an order by stamp differs from the key order.
  const stamps = [50, 10, 40, 30, 20, 60];
  await opened.db.patients.bulkInsert(stamps.map((t, i) => samplePatient(id(i + 1), { fullName: `مريض ${i + 1}`, updatedAt: 1000 + t })) as never);
  await softDeleteDocument((await opened.db.patients.findOne(id(3)).exec())!);
  return opened;
}

describe('queryFieldsIncludingDeleted', () => {
  it.each(['indexeddb', 'memory'] as const)('on %s: the fields asked of every selected record, equal to a whole read', async (storage) => {
    const { db } = await seeded(storage);
    const fields = ['id', 'fullName', '_deleted'];
    for (const query of [
      { selector: {}, limit: ALL },
      { selector: { _deleted: true }, limit: ALL },
      { selector: {}, sort: [{ updatedAt: 'desc' as const }], limit: ALL },
      { selector: {}, sort: [{ updatedAt: 'asc' as const }], skip: 1, limit: 3 },
    ]) {
      const whole = await queryIncludingDeleted(db.patients, query);
      const picked = await queryFieldsIncludingDeleted(db.patients, query, fields);
      expect(picked.map((d) => [d.id, d.fullName, d._deleted])).toEqual(whole.map((d) => [d.id, d.fullName, d._deleted]));
      // Nothing else of the document: neither the other encrypted field nor plain ones.
      for (const d of picked) {
        expect(d).not.toHaveProperty('phone');
        expect(d).not.toHaveProperty('searchTokens');
      }
    }
  });

  it('reads past a damaged encrypted field it was not asked for; the digest counts that record', async () => {
    const { db, factory, name } = await seeded('indexeddb');
    await patchStoredRow(factory!, underlyingDatabaseName(name, patientSchema.version, 'patients'), id(2), { phone: 'not a stored field' });
    await expect(queryIncludingDeleted(db.patients, { selector: {}, limit: ALL })).rejects.toThrow(/cannot be decrypted/);
    const picked = await queryFieldsIncludingDeleted(db.patients, { selector: {}, limit: ALL }, ['id', 'fullName']);
    expect(picked.find((d) => d.id === id(2))?.fullName).toBe('مريض 2');
    const entries = await readLocalDigestEntries(db.patients, 1000, 1100);
    expect(entries.map((e) => [e.id, e.updatedAt]).sort()).toEqual([
      [id(1), 1050],
      [id(2), 1010],
      [id(4), 1030],
      [id(5), 1020],
      [id(6), 1060],
    ]);
    await expect(queryFieldsIncludingDeleted(db.patients, { selector: {}, limit: ALL }, ['id', 'phone'])).rejects.toThrow(/cannot be decrypted/);
  });

  it('refuses a query without a limit', async () => {
    const { db } = await seeded('memory');
    await expect(queryFieldsIncludingDeleted(db.patients, { selector: {} } as never, ['id'])).rejects.toThrow(/explicit limit/);
  });
});
