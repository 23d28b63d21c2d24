// The blind index against an independent HKDF + HMAC (python3-cryptography), the identity folding
// that makes two spellings one hash, the derived fields, and the back-fill and hash look-up on a
// real database.
import { spawnSync } from 'node:child_process';
import { fileURLToPath } from 'node:url';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import {
  backfillDedupKeyHashes,
  buildDedupKeyInput,
  computeDedupKeyHash,
  computeDerivedPatientFields,
  DEDUP_BLIND_INDEX_INFO,
  deriveDedupHmacKey,
  findCandidatesByHash,
  type DedupIdentity,
} from '../../src/lib/dedup';
import { createClinicDatabase } from '../../src/db/database';
import type { ClinicDatabase } from '../../src/db';
import { memoryStorage, PASSWORD, samplePatient } from '../db/helpers';

const PEER = fileURLToPath(new URL('./blind_index.py', import.meta.url));

function peerHashes(cases: { password: string; input: string }[]): string[] {
  const run = spawnSync('/usr/bin/python3', [PEER], { input: cases.map((c) => JSON.stringify(c)).join('\n'), encoding: 'utf8' });
  expect(run.status, run.stderr).toBe(0);
  return run.stdout.trim().split('\n');
}

const IDENTITIES: [string, DedupIdentity][] = [
  ['all parts', { phone: '0944 123 456', fullName: 'أحمد', fatherName: 'محمد', yearOfBirth: 1985 }],
  ['no year, no father', { phone: '0944123456', fullName: 'سارة' }],
  ['international phone', { phone: '+963 944 123 456', fullName: 'Sara', fatherName: 'Omar', yearOfBirth: '1990.0' }],
  ['Arabic-Indic digits', { phone: '٠٩٤٤١٢٣٤٥٦', fullName: 'فاطمة', yearOfBirth: '١٩٩٠' }],
  ['empty', {}],
];

describe('blind index', () => {
  it('uses a 27-byte info label', () => {
    expect(new TextEncoder().encode(DEDUP_BLIND_INDEX_INFO).length).toBe(27);
  });

  it('matches an independent HKDF + HMAC for a table of inputs and passwords', async () => {
    const passwords = ['a'.repeat(64), 'كلمة سر طويلة', ' spaced password '];
    const cases: { password: string; input: string; identity: DedupIdentity }[] = [];
    for (const password of passwords) {
      for (const [, identity] of IDENTITIES) cases.push({ password, input: buildDedupKeyInput(identity), identity });
    }
    const expected = peerHashes(cases);
    const ours: string[] = [];
    for (const c of cases) ours.push(await computeDedupKeyHash(await deriveDedupHmacKey(c.password), c.identity));
    expect(ours).toEqual(expected);
    for (const hash of ours) expect(hash).toMatch(/^[0-9a-f]{16}$/);
  });

  it('builds the key input from all phone digits, folded names and the year (0 when absent)', () => {
    expect(buildDedupKeyInput({ phone: '+963 944-123-456', fullName: ' أَحْمَد ', fatherName: undefined })).toBe(
      '963944123456\u0000احمد\u0000\u00000',
    );
  });

  it('gives spellings that differ only in marks, hamza, teh marbuta, tatweel or case one hash', async () => {
    const key = await deriveDedupHmacKey(PASSWORD);
    const base = { phone: '0944123456', yearOfBirth: 1980 };
    const plain = await computeDedupKeyHash(key, { ...base, fullName: 'اسامه', fatherName: 'Omar' });
    for (const fullName of ['أُسَامَة', 'إسامة', 'اسـامه', 'آسامه']) {
      expect(await computeDedupKeyHash(key, { ...base, fullName, fatherName: 'OMAR' })).toBe(plain);
    }
    // The key input keeps every phone digit: the international form is another identity here.
    expect(await computeDedupKeyHash(key, { ...base, phone: '00963944123456', fullName: 'اسامه', fatherName: 'Omar' })).not.toBe(plain);
  });

  it('derives search tokens and last four digits, and the hash only with a key', async () => {
    const sources = { fullName: 'أحمد', fatherName: 'محمد', motherName: 'فاطمة', phone: '٠٩٤٤١٢٣٤٥٦', yearOfBirth: 1985 };
    expect(await computeDerivedPatientFields(sources, null)).toEqual({ searchTokens: 'احمد محمد فاطمه', phoneLastFour: '3456' });
    const key = await deriveDedupHmacKey(PASSWORD);
    const withKey = await computeDerivedPatientFields(sources, key);
    expect(withKey.dedupKeyHash).toBe(await computeDedupKeyHash(key, sources));
  });
});

describe('back-fill and hash look-up', () => {
  let db: ClinicDatabase;
  beforeEach(async () => {
    db = await createClinicDatabase(PASSWORD, { name: `dedup_${Date.now()}_${Math.random().toString(36).slice(2)}`, baseStorage: memoryStorage(), multiInstance: false });
  });
  afterEach(async () => {
    await db.remove();
  });

  it('hashes every live patient without a hash in batches, keeps updatedAt, and finds them by hash', async () => {
    const rows = Array.from({ length: 7 }, (_, i) =>
      samplePatient(`p${i}`, { fullName: `مريض ${i}`, phone: `09441234${i}0`, yearOfBirth: 1970 + i, updatedAt: 1000 + i }),
    );
    rows.push(samplePatient('gone', { _deleted: true }));
    await db.patients.bulkInsert(rows as never);
    const key = await deriveDedupHmacKey(PASSWORD);
    const progress: [number, number][] = [];
    await backfillDedupKeyHashes(db.patients, key, (done, total) => progress.push([done, total]), 3);
    expect(progress).toEqual([
      [3, 7],
      [6, 7],
      [7, 7],
    ]);
    const stored = await db.patients.find().exec();
    for (const doc of stored) {
      expect(doc.dedupKeyHash).toBe(
        await computeDedupKeyHash(key, { phone: doc.phone, fullName: doc.fullName, fatherName: doc.fatherName, yearOfBirth: doc.yearOfBirth }),
      );
      expect(doc.updatedAt).toBe(rows.find((r) => r.id === doc.id)!.updatedAt);
    }
    const wanted = [stored[2].dedupKeyHash, '', 'ffffffffffffffff', stored[5].dedupKeyHash];
    const found = await findCandidatesByHash(db.patients, wanted, 2);
    expect(Object.fromEntries(found)).toEqual({ [stored[2].dedupKeyHash]: stored[2].id, [stored[5].dedupKeyHash]: stored[5].id });
  });
});
