// The backup readers against damaged, forged and foreign files: the whole-file reader, the stream
// reader of the desktop restore, the prefix reader, the reader of picked files, and the password
// checks, each with the exact error code the restore screens act on; and a restore attempted the
// way the restore screens attempt it, after which the database holds what it held before.
import 'fake-indexeddb/auto';
import '../restore/memoryLocalStorage';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import type { ClinicDatabase } from '../../src/db/collections';
import { findLive } from '../../src/db/access';
import { writeDocumentsAtStorage } from '../../src/db/storageWrite';
import {
  decodeV2BackupFromBytes,
  decryptBackup,
  encodeV2Header,
  encryptBackup,
  isEncryptedBackup,
  isPreHlcBackupVersion,
  readEncryptedBackupMetadata,
} from '../../src/lib/backup/codec';
import { deriveBackupKey } from '../../src/lib/backup/crypto';
import { headerSaltBytes } from '../../src/lib/backup/codec';
import { isEmptyPasswordVintage, resolveRestoreKey, validateBackupPassword } from '../../src/lib/backup/keys';
import { openBackupFile, parseBackupFile, readBackupPrefixNative } from '../../src/lib/backup/reader';
import { BackupPickError, inspectBackupPath } from '../../src/lib/backup/inspect';
import { mergeBootstrapRecord } from '../../src/lib/keys/bootstrapStore';
import { sessionDbPassword } from '../../src/lib/keys/resolve';
import { RESTORE_MARKER_KEY } from '../../src/lib/restore/marker';
import { parseBackupFileNative } from '../../src/lib/restore/restore';
import { sampleDocs, samplePatient } from '../db/helpers';
import { openRestoreDb, storedState } from '../restore/restoreDb';
import { installNodeShell, type NodeShell } from './nodeShell';
import { PASSPHRASE, assemble, records, v2Parts, type V2Parts } from './v2Fixture';

let shell: NodeShell;
const base: V2Parts = await v2Parts({ patients: records('p', 2500), visits: records('v', 3) });
let n = 0;

beforeEach(async () => {
  shell = installNodeShell();
  sessionDbPassword.next(null);
});

afterEach(() => {
  shell.dispose();
  sessionDbPassword.next(null);
});

function onDisk(bytes: Uint8Array): string {
  const path = join(shell.root, `f${++n}.morvid`);
  writeFileSync(path, bytes);
  return path;
}

const outcome = async (step: () => Promise<unknown>): Promise<string> => {
  try {
    await step();
    return 'ok';
  } catch (err) {
    return (err as Error).message;
  }
};

function wholeRead(bytes: Uint8Array, passphrase = PASSPHRASE): Promise<string> {
  return outcome(async () => {
    const header = readEncryptedBackupMetadata(bytes);
    // Without a readable header the reader fails before it needs a key.
    const key = header ? await deriveBackupKey(passphrase, headerSaltBytes(header as never)) : base.key;
    await decodeV2BackupFromBytes(key, bytes);
  });
}

function streamRead(bytes: Uint8Array, passphrase = PASSPHRASE): Promise<string> {
  return outcome(async () => {
    const opened = await openBackupFile(onDisk(bytes));
    if (opened.version !== 2) throw new Error('v1');
    try {
      const key = await opened.stream.deriveKey(passphrase);
      for await (const frame of opened.stream.frames(key)) void frame;
    } finally {
      await opened.stream.close();
    }
  });
}

async function parsed(bytes: Uint8Array, passphrase = PASSPHRASE): Promise<string> {
  let result: unknown = null;
  const out = await outcome(async () => (result = await parseBackupFile(bytes, passphrase)));
  return out === 'ok' && result === null ? 'null' : out;
}

/** The key a restore would use (no session password held): the way it was found, or why none was. */
async function keyOf(bytes: Uint8Array, passphrase: string): Promise<string> {
  const resolved = await resolveRestoreKey(bytes, passphrase);
  return resolved.refused ?? resolved.via ?? 'none';
}

const CLINIC = 'mv-ABCD-EFGH-JKMN';

/**
 * A full restore as the restore screens run it: the prefix of the file, the key proved on its
 * first frame, then the streamed restore (nothing else writes to the database before it).
 */
function restoreAttempt(db: ClinicDatabase, path: string, passphrase: string): Promise<string> {
  return outcome(async () => {
    const resolved = await resolveRestoreKey(await readBackupPrefixNative(path), passphrase);
    if (resolved.refused) throw new Error(`refused: ${resolved.refused}`);
    if (!resolved.key) throw new Error('refused: no key');
    await parseBackupFileNative(path, resolved.key, db, 'full', 'st1', CLINIC);
  });
}

const swap = <T>(list: T[], i: number, j: number): T[] => {
  const copy = [...list];
  [copy[i], copy[j]] = [copy[j], copy[i]];
  return copy;
};

interface TamperCase {
  name: string;
  bytes: () => Uint8Array | Promise<Uint8Array>;
  passphrase?: string;
  /** decodeV2BackupFromBytes */
  whole: string;
  /** openBackupFile and its frames */
  stream: string;
  /** readBackupPrefixNative */
  prefix: string;
  /** parseBackupFile: 'ok', 'null', or the error that reaches the caller */
  parse: string;
  /** validateBackupPassword, on the file and on its prefix */
  valid: boolean;
  /** resolveRestoreKey */
  key: string;
  /** inspectBackupPath: what the restore screens say when the file is picked ('ok' or the reason) */
  inspect: string;
  /** restoreAttempt */
  restore: string;
}

describe('a damaged or forged version 2 file', () => {
  const intact = () => assemble(base);
  const size = intact().length;
  const framesAt = 9 + new DataView(intact().buffer).getUint32(5);
  const cases: TamperCase[] = [
    { name: 'intact', bytes: intact, whole: 'ok', stream: 'ok', prefix: 'ok', parse: 'ok', valid: true, key: 'typed', restore: 'ok', inspect: 'ok' },
    {
      name: 'two frames of one collection swapped',
      bytes: () => assemble({ ...base, frames: swap(base.frames, 0, 1) }),
      whole: 'backup.frameMismatch',
      stream: 'backup.frameMismatch',
      prefix: 'ok',
      parse: 'null',
      valid: true,
      key: 'typed',
      restore: 'backup.frameMismatch',
      inspect: 'ok',
    },
    {
      // Found at the third frame, before the first write of 2500 records.
      name: 'a frame moved to another collection',
      bytes: () => assemble({ ...base, frames: swap(base.frames, 2, 3) }),
      whole: 'backup.frameMismatch',
      stream: 'backup.frameMismatch',
      prefix: 'ok',
      parse: 'null',
      valid: true,
      key: 'typed',
      restore: 'backup.frameMismatch',
      inspect: 'ok',
    },
    {
      name: 'truncated',
      bytes: () => intact().subarray(0, size - 40),
      whole: 'backup.v2MissingFooter',
      stream: 'backup.missingFooter',
      prefix: 'ok',
      parse: 'null',
      valid: true,
      key: 'typed',
      restore: 'backup.missingFooter',
      inspect: 'restoreFile.truncated',
    },
    {
      name: 'header length past the end',
      bytes: () => {
        const b = intact();
        new DataView(b.buffer).setUint32(5, b.length);
        return b;
      },
      whole: 'backup.v2HeaderInvalid',
      // Refused before the header is read (and anything of its forged length allocated).
      stream: 'backup.v2HeaderInvalid',
      prefix: `backup.truncated: expected ${size} bytes, got ${size - 9}`,
      parse: 'null',
      valid: false,
      key: 'none',
      restore: `backup.truncated: expected ${size} bytes, got ${size - 9}`,
      inspect: 'restoreFile.damaged',
    },
    {
      name: 'trailing bytes before the footer',
      bytes: () => assemble({ ...base, frames: [...base.frames, new Uint8Array([1, 2, 3])] }),
      whole: 'backup.v2TrailingBytes',
      stream: 'backup.v2TrailingBytes',
      prefix: 'ok',
      parse: 'null',
      valid: true,
      key: 'typed',
      restore: 'backup.v2TrailingBytes',
      inspect: 'restoreFile.damaged',
    },
    {
      name: 'a frame longer than the file',
      bytes: () => {
        const b = intact();
        new DataView(b.buffer).setUint32(framesAt, b.length);
        return b;
      },
      whole: 'backup.v2FrameTruncated',
      stream: `backup.frameLenInvalid: frame 0 length ${size} exceeds file bounds`,
      prefix: `backup.frameLenInvalid: frame 0 length ${size} exceeds file bounds`,
      parse: 'null',
      valid: false,
      key: 'none',
      restore: `backup.frameLenInvalid: frame 0 length ${size} exceeds file bounds`,
      inspect: 'restoreFile.damaged',
    },
    {
      name: 'an altered ciphertext byte',
      bytes: () => {
        const b = intact();
        b[framesAt + 40] ^= 1;
        return b;
      },
      whole: 'backup.decryptionFailed',
      stream: 'backup.corruptFrame',
      prefix: 'ok',
      parse: 'backup.decryptionFailed',
      valid: false,
      key: 'none',
      restore: 'refused: no key',
      inspect: 'ok',
    },
    {
      name: 'the wrong password',
      bytes: intact,
      passphrase: 'another-password',
      whole: 'backup.decryptionFailed',
      stream: 'backup.corruptFrame',
      prefix: 'ok',
      parse: 'backup.decryptionFailed',
      valid: false,
      key: 'none',
      restore: 'refused: no key',
      inspect: 'ok',
    },
    {
      name: 'appVersion 0.1.0',
      bytes: async () => assemble(await v2Parts({ patients: records('p', 1) }, { appVersion: '0.1.0' })),
      whole: 'backup.legacyNoHlc',
      stream: 'backup.legacyNoHlc',
      prefix: 'ok',
      parse: 'backup.legacyNoHlc',
      valid: true,
      key: 'typed',
      restore: 'backup.legacyNoHlc',
      inspect: 'backup.legacyNoHlc',
    },
    {
      name: 'no appVersion',
      bytes: () => assemble(base, encodeV2Header({ ...base.header, appVersion: undefined as never })),
      whole: 'backup.legacyNoHlc',
      stream: 'backup.legacyNoHlc',
      prefix: 'ok',
      parse: 'backup.legacyNoHlc',
      valid: true,
      key: 'typed',
      restore: 'backup.legacyNoHlc',
      inspect: 'backup.legacyNoHlc',
    },
    {
      name: 'version byte 3',
      bytes: () => {
        const b = intact();
        b[4] = 3;
        return b;
      },
      whole: 'backup.unsupportedVersion:3',
      stream: 'backup.unsupportedVersion:3',
      prefix: 'ok',
      parse: 'backup.unsupportedVersion:3',
      valid: false,
      key: 'none',
      restore: 'refused: no key',
      inspect: 'restoreFile.unsupportedVersion',
    },
    {
      name: 'no magic',
      bytes: () => {
        const b = intact();
        b[0] = 0x58;
        return b;
      },
      whole: 'backup.notEncrypted',
      stream: 'backup.notEncrypted',
      prefix: 'backup.notEncrypted',
      parse: 'null',
      valid: false,
      key: 'none',
      restore: 'backup.notEncrypted',
      inspect: 'restoreFile.notBackup',
    },
    {
      // No frame at all, not even the clinic id's: nothing can prove a passphrase.
      name: 'a backup of an empty database',
      bytes: async () => {
        const empty = await v2Parts({ patients: [], visits: [] });
        return assemble({ header: { ...empty.header, framesPerCollection: empty.header.framesPerCollection.slice(0, 2) }, frames: [] });
      },
      whole: 'ok',
      stream: 'ok',
      prefix: 'ok',
      parse: 'ok',
      valid: true,
      key: 'no-verifiable-frames',
      restore: 'refused: no-verifiable-frames',
      inspect: 'ok',
    },
    {
      name: 'a last byte other than 0x00',
      bytes: () => {
        const b = intact();
        b[b.length - 1] = 0x7f;
        return b;
      },
      whole: 'ok',
      stream: 'ok',
      prefix: 'ok',
      parse: 'ok',
      valid: true,
      key: 'typed',
      restore: 'ok',
      inspect: 'ok',
    },
  ];

  let db: ClinicDatabase;
  beforeEach(async () => {
    localStorage.removeItem(RESTORE_MARKER_KEY);
    await mergeBootstrapRecord({ isSetUp: true });
    db = await openRestoreDb('tamper');
    // What the device holds: a patient the backup also holds (in another version), one of its
    // own, a deleted one, and a visit.
    await writeDocumentsAtStorage(
      db.patients,
      [samplePatient('p0', { fullName: 'local', hlc: '1750000000001:0:dev-b' }), samplePatient('p-local'), samplePatient('p-gone', { _deleted: true, deletedAt: 1 })] as never,
      { context: 'test-seed', storedVersion: 'replace' },
    );
    await db.visits.insert({ ...sampleDocs().visits, id: 'v-local' } as never);
  });
  afterEach(() => db.close());

  it.each(cases)('$name', async ({ name, bytes, passphrase = PASSPHRASE, ...expected }) => {
    void name;
    const b = await bytes();
    const path = onDisk(b);
    const prefix = await readBackupPrefixNative(path).catch(() => null);
    const validOnFile = await validateBackupPassword(b, passphrase);
    const keyOnFile = await keyOf(b, passphrase);
    if (prefix) {
      // The prefix is enough for the password checks.
      expect(await validateBackupPassword(prefix, passphrase)).toBe(validOnFile);
      expect(await keyOf(prefix, passphrase)).toBe(keyOnFile);
    }
    const before = await storedState(db);
    const got = {
      whole: await wholeRead(b, passphrase),
      stream: await streamRead(b, passphrase),
      prefix: await outcome(() => readBackupPrefixNative(path)),
      parse: await parsed(b, passphrase),
      valid: validOnFile,
      key: keyOnFile,
      restore: await restoreAttempt(db, path, passphrase),
      inspect: await inspectBackupPath(path).then(
        () => 'ok',
        (err: unknown) => (err instanceof BackupPickError ? err.reason : String(err)),
      ),
    };
    expect(got).toEqual(expected);
    if (expected.restore === 'ok') {
      const header = readEncryptedBackupMetadata(b) as { collections: Record<string, number> };
      expect(await findLive(db.patients).exec()).toHaveLength(header.collections.patients);
      return;
    }
    expect(await storedState(db)).toEqual(before);
    if (expected.restore === 'refused: no key') {
      // A caller that skipped the key check is stopped at the first frame all the same.
      await expect(parseBackupFileNative(path, passphrase, db, 'full', 'st1', CLINIC)).rejects.toThrow(expected.stream);
      expect(await storedState(db)).toEqual(before);
    }
  });

  it('is not an encrypted backup without the magic', () => {
    const b = intact();
    b[0] = 0x58;
    expect(isEncryptedBackup(b)).toBe(false);
  });
});

describe('passwords', () => {
  it('are checked on the first frame only, so the prefix of a file suffices', async () => {
    const path = onDisk(assemble(base));
    const prefix = await readBackupPrefixNative(path);
    expect(prefix.length).toBeLessThan(assemble(base).length / 2);
    expect(await validateBackupPassword(prefix, PASSPHRASE)).toBe(true);
    expect(await validateBackupPassword(prefix, 'another-password')).toBe(false);
    expect(await validateBackupPassword(new TextEncoder().encode('{"data":{}}'), PASSPHRASE)).toBe(false);
  });

  it('try the session password first, then the typed one', async () => {
    const prefix = await readBackupPrefixNative(onDisk(assemble(base)));
    sessionDbPassword.next('session-password');
    const typed = await resolveRestoreKey(prefix, PASSPHRASE);
    expect(typed).toMatchObject({ key: PASSPHRASE, via: 'typed' });
    expect(typed.attempts.map((a) => [a.via, a.ok])).toEqual([['session', false], ['typed', true]]);
    sessionDbPassword.next(PASSPHRASE);
    const session = await resolveRestoreKey(prefix, PASSPHRASE);
    expect(session).toMatchObject({ key: PASSPHRASE, via: 'session' });
    expect(session.attempts).toHaveLength(1);
    const none = await resolveRestoreKey(prefix, '');
    expect(none.key).toBe(PASSPHRASE);
    sessionDbPassword.next('session-password');
    expect(await resolveRestoreKey(prefix, 'wrong-typed-one')).toMatchObject({ key: null, via: null });
  });

  it('cannot be proved by a backup of an empty database', async () => {
    const empty = await v2Parts({ patients: [], visits: [] });
    const bytes = assemble({ header: { ...empty.header, framesPerCollection: empty.header.framesPerCollection.slice(0, 2) }, frames: [] });
    sessionDbPassword.next(PASSPHRASE);
    expect(await resolveRestoreKey(bytes, PASSPHRASE)).toEqual({ key: null, via: null, attempts: [], refused: 'no-verifiable-frames' });
    expect(await isEmptyPasswordVintage(bytes)).toBe(false);
  });

  it('recognises a file protected by the empty passphrase', async () => {
    const vintage = await v2Parts({ patients: records('p', 2) }, { passphrase: '' });
    expect(await isEmptyPasswordVintage(assemble(vintage))).toBe(true);
    expect(await isEmptyPasswordVintage(assemble(base))).toBe(false);
  });
});

describe('version 1 and JSON files', () => {
  const backup = {
    metadata: { version: '1.0', createdAt: 1_750_000_000_000, appVersion: '0.3.31', collections: { patients: 2 } },
    data: { patients: records('p', 2), __clinicId__: [{ clinicId: 'mv-ABCD-EFGH-JKMN' }] },
  };

  it('round-trips a single-blob file and reads it through every reader', async () => {
    const bytes = await encryptBackup(backup, PASSPHRASE);
    expect(readEncryptedBackupMetadata(bytes)).toEqual(backup.metadata);
    expect(await decryptBackup(bytes, PASSPHRASE)).toEqual(backup);
    expect(await parseBackupFile(bytes, PASSPHRASE)).toEqual(backup);
    await expect(decryptBackup(bytes, 'another-password')).rejects.toThrow('backup.decryptionFailed');
    expect(await validateBackupPassword(bytes, PASSPHRASE)).toBe(true);
    const opened = await openBackupFile(onDisk(bytes));
    expect(opened.version).toBe(1);
    expect(await readBackupPrefixNative(onDisk(bytes))).toEqual(bytes);
  });

  it('refuses an empty or short passphrase', async () => {
    await expect(encryptBackup(backup, '')).rejects.toThrow('backup.emptyPassword');
    await expect(encryptBackup(backup, 'short')).rejects.toThrow('backup.passwordTooShort');
  });

  it('reads a JSON export only with metadata.version, metadata.createdAt and data', async () => {
    const text = (o: unknown) => new TextEncoder().encode(JSON.stringify(o));
    expect(await parseBackupFile(text({ data: { patients: [] }, metadata: backup.metadata }), null)).toEqual({
      data: { patients: [] },
      metadata: backup.metadata,
    });
    expect(await parseBackupFile(text({ data: {}, metadata: { version: '1.0' } }), null)).toBeNull();
    expect(await parseBackupFile(new TextEncoder().encode('not json'), null)).toBeNull();
    await expect(parseBackupFile(assemble(base), null)).rejects.toThrow('backup.decryptionFailed');
    await expect(parseBackupFile(assemble(base), 'another-password')).rejects.toThrow('backup.decryptionFailed');
    expect(await parseBackupFile(assemble(base).subarray(0, 100), PASSPHRASE)).toBeNull();
  });
});

describe('isPreHlcBackupVersion', () => {
  it.each([
    [undefined, true],
    ['', true],
    ['0.1.0', true],
    ['0.1', true],
    ['0.0.9', true],
    ['0.1.1', false],
    ['0.3.31', false],
    ['1.0.0-beta', false],
    ['0.1.1rc', false],
  ])('%s -> %s', (version, expected) => {
    expect(isPreHlcBackupVersion(version)).toBe(expected);
  });
});
