// Key material against independent implementations: PBKDF2 from Node's crypto, AES-GCM unwrapping
// by python3-cryptography, and the order in which a typed password becomes the database password.
import { pbkdf2Sync } from 'node:crypto';
import { spawnSync } from 'node:child_process';
import { describe, expect, it } from 'vitest';
import {
  checkSentinel,
  deriveDbPassword,
  formatRecoveryKey,
  generateRecoveryKey,
  hashRecoveryKey,
  isBlankPassword,
  normalisePassphrase,
  sha256Hex,
  unwrapSecret,
  wrapSecret,
} from '../../src/lib/keys/keyMaterial';
import { isDevicePasswordMode, resolveDbPassword } from '../../src/lib/keys/resolve';

const SALT = '00112233445566778899aabbccddeeff';

const PY_UNWRAP = `
import base64, sys
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.pbkdf2 import PBKDF2HMAC
from cryptography.hazmat.primitives import hashes
blob_b64, passphrase = sys.stdin.read().split("\\n")[:2]
blob = base64.b64decode(blob_b64)
salt, iv, sealed = blob[:16], blob[16:28], blob[28:]
key = PBKDF2HMAC(algorithm=hashes.SHA256(), length=32, salt=salt, iterations=310000).derive(passphrase.encode())
try:
    print(AESGCM(key).decrypt(iv, sealed, None).decode(), end="")
except Exception:
    print("TAG-FAILED", end="")
`;

function pythonUnwrap(blob: string, normalisedPassphrase: string): string {
  const run = spawnSync('/usr/bin/python3', ['-c', PY_UNWRAP], { input: `${blob}\n${normalisedPassphrase}\n`, encoding: 'utf8' });
  if (run.status !== 0) throw new Error(run.stderr);
  return run.stdout;
}

describe('deriveDbPassword', { timeout: 30_000 }, () => {
  it.each([['clinic-pass-2024'], ['  spaced  '], ['كلمة مرور عربية']])('equals PBKDF2-HMAC-SHA256 with 310,000 iterations for %j', async (pw) => {
    const expected = pbkdf2Sync(Buffer.from(pw, 'utf8'), Buffer.from(SALT, 'hex'), 310_000, 32, 'sha256').toString('hex');
    expect(await deriveDbPassword(pw, SALT)).toBe(expected);
  });

  it('keyHash is the SHA-256 of the password text', async () => {
    expect(await sha256Hex('abc')).toBe('ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad');
  });
});

describe('wrapSecret', { timeout: 30_000 }, () => {
  it('opens with an independent AES-GCM under the normalised passphrase', async () => {
    const blob = await wrapSecret('the-database-password', 'abcd-efgh ijkl');
    expect(Buffer.from(blob, 'base64').length).toBe(16 + 12 + 'the-database-password'.length + 16);
    expect(pythonUnwrap(blob, 'ABCDEFGHIJKL')).toBe('the-database-password');
    expect(await unwrapSecret(blob, 'ABCDefgh-ijkl')).toBe('the-database-password');
  });

  it.each([[0], [20], [40]])('fails to unwrap when byte %i is altered', async (index) => {
    const blob = Buffer.from(await wrapSecret('secret value', 'passphrase-1'), 'base64');
    blob[index] ^= 0x01;
    await expect(unwrapSecret(blob.toString('base64'), 'passphrase-1')).rejects.toThrow();
    expect(pythonUnwrap(blob.toString('base64'), 'PASSPHRASE1')).toBe('TAG-FAILED');
  });

  it('fails with a wrong passphrase', async () => {
    await expect(unwrapSecret(await wrapSecret('s', 'right-one'), 'wrong-one')).rejects.toThrow();
  });
});

describe('recovery key', { timeout: 30_000 }, () => {
  it('has 32 characters of A-Z0-9, shown as eight groups of four', () => {
    const key = generateRecoveryKey();
    expect(key).toMatch(/^[A-Z0-9]{32}$/);
    expect(formatRecoveryKey(key)).toMatch(/^[A-Z0-9]{4}(-[A-Z0-9]{4}){7}$/);
  });

  it('verifies when typed in lower case with spaces instead of hyphens', async () => {
    const key = generateRecoveryKey();
    const typed = formatRecoveryKey(key).toLowerCase().replaceAll('-', ' ');
    const expected = pbkdf2Sync(Buffer.from(key), Buffer.from(SALT, 'hex'), 310_000, 32, 'sha256').toString('hex');
    expect(await hashRecoveryKey(typed, SALT)).toBe(expected);
    expect(normalisePassphrase(typed)).toBe(key);
  });
});

describe('password rules and the sentinel', { timeout: 30_000 }, () => {
  it.each([
    ['', true],
    ['        ', true],
    ['\u0085\u0085 \t\u00a0   ', true],
    ['  a     ', false],
  ])('blank(%j) is %s', (text, blank) => {
    expect(isBlankPassword(text)).toBe(blank);
  });

  it('passes an empty or the marker sentinel and refuses any other value', () => {
    expect(() => checkSentinel(undefined)).not.toThrow();
    expect(() => checkSentinel('')).not.toThrow();
    expect(() => checkSentinel('morvid-ok')).not.toThrow();
    expect(() => checkSentinel('garbage')).toThrow('sentinel-mismatch');
  });
});

describe('resolveDbPassword', { timeout: 30_000 }, () => {
  it('prefers the reset password, then derivation, then the recovery wrap, then the typed text', async () => {
    const dbPassword = 'f'.repeat(64);
    const key = generateRecoveryKey();
    const record = {
      isSetUp: true,
      salt: '',
      kdVersion: 0,
      passwordWrappedDbPassword: await wrapSecret(dbPassword, 'device pass 1'),
      encryptedDbPassword: await wrapSecret(dbPassword, key),
    };
    expect(await resolveDbPassword(record, 'DEVICE-PASS-1')).toBe(dbPassword);
    expect(await resolveDbPassword(record, key.toLowerCase())).toBe(dbPassword);
    expect(await resolveDbPassword(record, 'neither of them')).toBe('neither of them');
    expect(await resolveDbPassword({ kdVersion: 1, salt: SALT }, 'pw-12345')).toBe(await deriveDbPassword('pw-12345', SALT));
    expect(isDevicePasswordMode(record)).toBe(true);
    expect(isDevicePasswordMode({ isSetUp: true, kdVersion: 1, salt: SALT })).toBe(false);
    expect(isDevicePasswordMode({ isSetUp: true, kdVersion: 1, salt: SALT, joinedDevice: true })).toBe(true);
    expect(isDevicePasswordMode(null)).toBe(false);
  });
});
