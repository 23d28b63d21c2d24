// The local digest against an independent implementation (Python's hashlib and struct) over a table
// of entry lists, and the local read of a range: deleted documents count, other keys and stamps
// are taken as the hub takes them.
import { spawnSync } from 'node:child_process';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { ClinicDatabase } from '../../../db';
import { memoryClinicDatabase } from '../monitors/fakeShell';
import { explainQuery } from '../../../db/indexedStorage';
import { computeLocalDigest, countStoredDocuments, digestRangeSelectors, readLocalDigestEntries, type DigestEntry } from './digest';

const PY_DIGEST = `
import hashlib, json, struct, sys
entries = json.load(sys.stdin)
entries.sort(key=lambda e: (int(e["updatedAt"]), e["id"].encode("utf-8")))
h = hashlib.sha256()
for e in entries:
    h.update(e["id"].encode("utf-8") + b"\\0" + struct.pack("<Q", int(e["updatedAt"])) + b"\\0")
print(h.hexdigest())
`;

function pythonDigest(entries: DigestEntry[]): string {
  const run = spawnSync('/usr/bin/python3', ['-c', PY_DIGEST], { input: JSON.stringify(entries), encoding: 'utf8' });
  if (run.status !== 0) throw new Error(run.stderr);
  return run.stdout.trim();
}

const CASES: [string, DigestEntry[]][] = [
  ['no documents', []],
  ['one document', [{ id: 'p-1', updatedAt: 1_765_000_000_000 }]],
  ['equal updatedAt in id order', [{ id: 'b', updatedAt: 5 }, { id: 'a', updatedAt: 5 }, { id: 'c', updatedAt: 4 }]],
  // UTF-16 order would put the astral id before U+FB00; the hub orders bytes (code points).
  ['Arabic and astral ids', [{ id: 'مريض-١', updatedAt: 7 }, { id: '😀-x', updatedAt: 7 }, { id: '\ufb00', updatedAt: 7 }, { id: 'z', updatedAt: 7 }]],
  ['zero and the largest exact stamp', [{ id: 'old', updatedAt: 0 }, { id: 'new', updatedAt: Number.MAX_SAFE_INTEGER }]],
];

describe('computeLocalDigest', () => {
  it.each(CASES)('%s: the same hex as the independent digest', (_label, entries) => {
    expect(computeLocalDigest(entries)).toBe(pythonDigest(entries));
  });

  it('is the SHA-256 of empty input for no documents, and ignores the order of its input', () => {
    expect(computeLocalDigest([])).toBe('e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855');
    const [, entries] = CASES[2];
    expect(computeLocalDigest([...entries].reverse())).toBe(computeLocalDigest(entries));
  });

  it('truncates a fractional stamp as the hub reads whole milliseconds', () => {
    expect(computeLocalDigest([{ id: 'a', updatedAt: 10.9 }])).toBe(computeLocalDigest([{ id: 'a', updatedAt: 10 }]));
  });
});

describe('readLocalDigestEntries', () => {
  let db: ClinicDatabase;
  beforeAll(async () => {
    db = await memoryClinicDatabase();
  });
  afterAll(() => db.close());

  it('reads a range with deleted documents, devices by deviceId and audit rows by timestamp', async () => {
    const base = { clinicId: 'mv-T', createdAt: 1, deletedAt: null };
    const visit = (id: string, updatedAt: number, deleted = false) => ({
      ...base,
      id,
      updatedAt,
      _deleted: deleted,
      patientId: 'p1',
      visitDate: 1,
      visitType: 'initial' as const,
      diagnosis: '',
      treatment: '',
      doctorNotes: '',
    });
    await db.visits.bulkInsert([visit('v-1', 100), visit('v-2', 200), visit('v-3', 300)]);
    await (await db.visits.findOne('v-2').exec())!.remove();
    const removed = await readLocalDigestEntries(db.visits, 100, 250);
    expect(removed.map((e) => e.id).sort()).toEqual(['v-1', 'v-2']);
    expect(await countStoredDocuments(db.visits)).toBe(3);

    await db.devices.insert({ deviceId: 'dev-a', name: 'A', lastSeen: 1, isPrimary: false, clinicId: 'mv-T', updatedAt: 50, _deleted: false, deletedAt: null, hostCapable: true });
    expect(await readLocalDigestEntries(db.devices, 0, 100)).toEqual([{ id: 'dev-a', updatedAt: 50 }]);

    await db.auditLogs.insert({ id: 'a-1', userId: 'u', action: 'create', entityType: 'patient', entityId: 'p1', timestamp: 70, clinicId: 'mv-T' });
    expect(await readLocalDigestEntries(db.auditLogs, 0, 100)).toEqual([{ id: 'a-1', updatedAt: 70 }]);
    expect(await readLocalDigestEntries(db.auditLogs, 71, 100)).toEqual([]);
  });

  it.each(['visits', 'patients', 'appointments'])('reads a range of %s as bounded walks of the updatedAt index', (name) => {
    const collection = (db.collections as unknown as Record<string, never>)[name];
    for (const selector of digestRangeSelectors(collection, 100, 250)) {
      const plan = explainQuery(collection, { selector } as never, { includingDeleted: true });
      expect(plan.index).toContain('updatedAt');
      expect(plan.selectorSatisfiedByIndex).toBe(true);
    }
  });
});
