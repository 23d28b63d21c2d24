// The backup readers against damaged, forged and foreign files: the whole-file reader, the stream
// reader of the desktop restore, the prefix reader, and the password checks, each with the exact
// error code the restore screens act on.
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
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
import { sessionDbPassword } from '../../src/lib/keys/resolve';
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

async function wholeRead(bytes: Uint8Array, passphrase = PASSPHRASE): Promise<string> {
  try {
    const header = readEncryptedBackupMetadata(bytes);
    const key = await deriveBackupKey(passphrase, headerSaltBytes(header as never));
    await decodeV2BackupFromBytes(key, bytes);
    return 'ok';
  } catch (err) {
    return (err as Error).message;
  }
}

async function streamRead(bytes: Uint8Array, passphrase = PASSPHRASE): Promise<string> {
  try {
    const opened = await openBackupFile(onDisk(bytes));
    if (opened.version !== 2) return 'v1';
    try {
      const key = await opened.stream.deriveKey(passphrase);
      for await (const frame of opened.stream.frames(key)) void frame;
    } finally {
      await opened.stream.close();
    }
    return 'ok';
  } catch (err) {
    return (err as Error).message;
  }
}

const swap = <T>(list: T[], i: number, j: number): T[] => {
  const copy = [...list];
  [copy[i], copy[j]] = [copy[j], copy[i]];
  return copy;
};

describe('a damaged or forged version 2 file', () => {
  const intact = () => assemble(base);
  const cases: { name: string; bytes: () => Uint8Array | Promise<Uint8Array>; whole: string; stream: string; passphrase?: string }[] = [
    { name: 'intact', bytes: intact, whole: 'ok', stream: 'ok' },
    { name: 'two frames of one collection swapped', bytes: () => assemble({ ...base, frames: swap(base.frames, 0, 1) }), whole: 'backup.frameMismatch', stream: 'backup.frameMismatch' },
    { name: 'a frame moved to another collection', bytes: () => assemble({ ...base, frames: swap(base.frames, 2, 3) }), whole: 'backup.frameMismatch', stream: 'backup.frameMismatch' },
    { name: 'truncated', bytes: () => intact().subarray(0, intact().length - 40), whole: 'backup.v2MissingFooter', stream: 'backup.missingFooter' },
    {
      name: 'header length past the end',
      bytes: () => {
        const b = intact();
        new DataView(b.buffer).setUint32(5, b.length);
        return b;
      },
      whole: 'backup.v2HeaderInvalid',
      stream: `backup.truncated: expected ${intact().length} bytes, got ${intact().length - 9}`,
    },
    {
      name: 'trailing bytes before the footer',
      bytes: () => assemble({ ...base, frames: [...base.frames, new Uint8Array([1, 2, 3])] }),
      whole: 'backup.v2TrailingBytes',
      stream: 'ok',
    },
    {
      name: 'a frame longer than the file',
      bytes: () => {
        const b = intact();
        const first = 9 + new DataView(b.buffer).getUint32(5);
        new DataView(b.buffer).setUint32(first, b.length);
        return b;
      },
      whole: 'backup.v2FrameTruncated',
      stream: `backup.frameLenInvalid: frame 0 length ${intact().length} exceeds file bounds`,
    },
    {
      name: 'an altered ciphertext byte',
      bytes: () => {
        const b = intact();
        b[9 + new DataView(b.buffer).getUint32(5) + 40] ^= 1;
        return b;
      },
      whole: 'backup.decryptionFailed',
      stream: 'backup.corruptFrame',
    },
    { name: 'the wrong password', bytes: intact, whole: 'backup.decryptionFailed', stream: 'backup.corruptFrame', passphrase: 'another-password' },
    { name: 'appVersion 0.1.0', bytes: async () => assemble(await v2Parts({ patients: records('p', 1) }, { appVersion: '0.1.0' })), whole: 'backup.legacyNoHlc', stream: 'backup.legacyNoHlc' },
    {
      name: 'no appVersion',
      bytes: () => assemble(base, encodeV2Header({ ...base.header, appVersion: undefined as never })),
      whole: 'backup.legacyNoHlc',
      stream: 'backup.legacyNoHlc',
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
    },
  ];

  it.each(cases)('$name', async ({ bytes, whole, stream, passphrase }) => {
    const b = await bytes();
    expect(await wholeRead(b, passphrase)).toBe(whole);
    expect(await streamRead(b, passphrase)).toBe(stream);
  });

  it('is not an encrypted backup without the magic', async () => {
    const b = intact();
    b[0] = 0x58;
    expect(isEncryptedBackup(b)).toBe(false);
    expect(await streamRead(b)).toBe('backup.notEncrypted');
    await expect(readBackupPrefixNative(onDisk(b))).rejects.toThrow('backup.notEncrypted');
    await expect(decodeV2BackupFromBytes(base.key, b)).rejects.toThrow('backup.notEncrypted');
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
