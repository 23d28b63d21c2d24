// Opening the clinic database on IndexedDB: single-flight open, password rules, the at-rest format
// of encrypted fields (checked with an independent decryptor), close, and the dry-run variant.
import { spawnSync } from 'node:child_process';
import { fileURLToPath } from 'node:url';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createRxDatabase, fillWithDefaultSettings } from 'rxdb';
import { clinicStorageNames, schemaVersionMap } from '../../src/db/collections';
import {
  closeClinicDatabase,
  createClinicDatabase,
  openClinicDatabase,
  openPreflightDatabase,
  preflightDatabaseName,
  setClinicBaseStorageForTests,
  newPreflightPassword,
} from '../../src/db/database';
import {
  REPLICATION_META_PREFIX,
  replicationMetaHandleTotal,
  replicationMetaHandles,
  trackReplicationMetaStorage,
} from '../../src/db/storage';
import { patientSchema } from '../../src/db/schemas';
import { PASSWORD, freshIndexedDb, memoryStorage, readRawRows, samplePatient } from './helpers';

const DECRYPTOR = fileURLToPath(new URL('./decrypt_field.py', import.meta.url));

function decryptIndependently(password: string, stored: string): string {
  const run = spawnSync('/usr/bin/python3', [DECRYPTOR], { input: `${password}\n${stored}\n`, encoding: 'utf8' });
  if (run.status !== 0) throw new Error(`decryptor failed: ${run.stderr}`);
  return run.stdout;
}

let factory: ReturnType<typeof freshIndexedDb>['factory'];

beforeEach(() => {
  const fresh = freshIndexedDb();
  factory = fresh.factory;
  setClinicBaseStorageForTests(fresh.storage);
  vi.spyOn(console, 'info').mockImplementation(() => {});
});

afterEach(async () => {
  await closeClinicDatabase();
  setClinicBaseStorageForTests(undefined);
  vi.restoreAllMocks();
});

describe('openClinicDatabase', () => {
  it('shares one open between concurrent callers and opens all fifteen collections', async () => {
    const [a, b] = await Promise.all([openClinicDatabase(PASSWORD), openClinicDatabase(PASSWORD, 2, 'salt', true)]);
    expect(a).toBe(b);
    expect(a.name).toBe('morvid_clinic');
    expect(Object.keys(a.collections)).toHaveLength(15);
    expect(schemaVersionMap(a).patients).toBe(11);
    expect(console.info).toHaveBeenCalledWith('[Morvid] Database initialized successfully');
    const stored = (await factory.databases()).map((d) => d.name);
    for (const name of clinicStorageNames('morvid_clinic')) expect(stored).toContain(name);
  });

  it('refuses a password under 8 characters, and the next call opens anew', async () => {
    await expect(openClinicDatabase('1234567')).rejects.toMatchObject({ code: 'EN2' });
    const db = await openClinicDatabase(PASSWORD);
    expect(Object.keys(db.collections)).toHaveLength(15);
  });

  it('closeClinicDatabase before any open does nothing; after it the database is closed', async () => {
    await expect(closeClinicDatabase()).resolves.toBeUndefined();
    const db = await openClinicDatabase(PASSWORD);
    await closeClinicDatabase();
    expect(db.closed).toBe(true);
    const again = await openClinicDatabase(PASSWORD);
    expect(again).not.toBe(db);
  });

  it('fails to reopen with a different password', async () => {
    await openClinicDatabase(PASSWORD);
    await closeClinicDatabase();
    await expect(openClinicDatabase('another-password-entirely')).rejects.toMatchObject({ code: 'DB1' });
  });
});

describe('field encryption at rest', () => {
  const patientsStore = 'rxdb-dexie-morvid_clinic--11--patients';

  it('stores Base64 "Salted__" + salt + AES-256-CBC of the JSON text, decryptable from the password alone', async () => {
    const db = await openClinicDatabase(PASSWORD);
    await db.patients.insert(samplePatient('p1', { nationalId: '01020304050', mystery: 'kept' }));
    const [raw] = await readRawRows(factory, patientsStore);
    for (const field of ['fullName', 'fatherName', 'phone', 'nationalId']) {
      const stored = raw[field] as string;
      const bytes = Buffer.from(stored, 'base64');
      expect(bytes.toString('base64')).toBe(stored);
      expect(bytes.subarray(0, 8).toString('latin1')).toBe('Salted__');
      expect((bytes.length - 16) % 16).toBe(0);
    }
    expect(decryptIndependently(PASSWORD, raw.fullName as string)).toBe('"أحمد محمد"');
    expect(decryptIndependently(PASSWORD, raw.nationalId as string)).toBe('"01020304050"');
    expect(decryptIndependently(PASSWORD, raw.searchTokens as string)).toBe('"احمد محمد محمد"');
    expect(decryptIndependently(PASSWORD, raw.phoneLastFour as string)).toBe('"3456"');
    expect(raw.importSessionId).toBe(''); // plain fields stay plain
    const read = await db.patients.findOne('p1').exec();
    expect(read?.fullName).toBe('أحمد محمد');
    expect(read?.get('mystery')).toBe('kept'); // a field the schema does not declare is kept
  });

  it('stores nothing for an absent field and the encryption of "" for an empty one', async () => {
    const db = await openClinicDatabase(PASSWORD);
    const withoutFather: Record<string, unknown> = samplePatient('p-absent');
    delete withoutFather.fatherName;
    await db.patients.insert(withoutFather as never);
    await db.patients.insert(samplePatient('p-empty', { fatherName: '' }));
    const rows = await readRawRows(factory, patientsStore);
    const absent = rows.find((r) => r.id === 'p-absent')!;
    const empty = rows.find((r) => r.id === 'p-empty')!;
    expect('fatherName' in absent).toBe(false);
    expect(decryptIndependently(PASSWORD, empty.fatherName as string)).toBe('""');
    expect((await db.patients.findOne('p-empty').exec())?.fatherName).toBe('');
  });

  it('encrypts equal values differently on each save', async () => {
    const db = await openClinicDatabase(PASSWORD);
    const doc = await db.patients.insert(samplePatient('p2'));
    const first = (await readRawRows(factory, patientsStore))[0].phone as string;
    await doc.incrementalPatch({ updatedAt: Date.now() });
    const second = (await readRawRows(factory, patientsStore))[0].phone as string;
    expect(first).not.toBe(second);
    expect(decryptIndependently(PASSWORD, first)).toBe(decryptIndependently(PASSWORD, second));
    expect((await db.patients.findOne('p2').exec())?.phone).toBe('0944123456');
  });

  it('refuses a 7-character password for a database with encrypted collections', async () => {
    await expect(createClinicDatabase('short77', { name: 'other', baseStorage: memoryStorage() })).rejects.toMatchObject({
      code: 'EN2',
    });
  });
});

describe('replication-checkpoint registry', () => {
  it('keeps a handle while a checkpoint storage is open and drops it on close', async () => {
    const storage = trackReplicationMetaStorage(memoryStorage());
    const params = (collectionName: string) => ({
      databaseInstanceToken: 't',
      databaseName: 'morvid_clinic',
      collectionName,
      schema: fillWithDefaultSettings({ ...patientSchema, encrypted: undefined }) as never,
      options: {},
      multiInstance: false,
      devMode: false,
    });
    const before = replicationMetaHandleTotal();
    const plain = await storage.createStorageInstance(params('patients'));
    const meta = await storage.createStorageInstance(params(`${REPLICATION_META_PREFIX}abc`));
    expect(replicationMetaHandleTotal()).toBe(before + 1);
    const [handle] = replicationMetaHandles(`${REPLICATION_META_PREFIX}abc`);
    expect(handle).toMatchObject({ storageName: `${REPLICATION_META_PREFIX}abc`, databaseName: 'morvid_clinic' });
    expect(handle.seq).toBeGreaterThan(0);
    expect(handle.origin.length).toBeGreaterThan(0);
    expect(handle.origin.length).toBeLessThanOrEqual(300);
    await meta.close();
    await plain.close();
    expect(replicationMetaHandleTotal()).toBe(before);
  });
});

describe('dry-run database', () => {
  it('is named preflight-<ms>-<4 base-36> and keeps its memory data across a reopen', async () => {
    expect(preflightDatabaseName(1234)).toMatch(/^preflight-1234-[0-9a-z]{4}$/);
    const password = newPreflightPassword();
    expect(password).not.toBe(newPreflightPassword());
    const name = preflightDatabaseName();
    const sampleSchema = { ...patientSchema, version: 0, encrypted: undefined };
    const first = await openPreflightDatabase(name, password);
    await first.addCollections({ patients: { schema: sampleSchema } });
    await first.patients.insert(samplePatient('s1'));
    await first.close();
    const second = await openPreflightDatabase(name, password);
    await second.addCollections({ patients: { schema: sampleSchema } });
    expect(await second.patients.count().exec()).toBe(1);
    await second.remove();
  });

  it('does not collide with an open clinic database', async () => {
    await openClinicDatabase(PASSWORD);
    const dry = await openPreflightDatabase(preflightDatabaseName(), newPreflightPassword());
    await dry.addCollections({ patients: { schema: { ...patientSchema, encrypted: undefined } } });
    await dry.remove();
    expect(createRxDatabase).toBeTypeOf('function');
  });
});
