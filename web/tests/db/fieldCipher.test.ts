// The stored field format and its parts: MD5 and AES-256-CBC against Node's OpenSSL, Base64 against
// Node's codec, texts written here opened by the independent decryptor, and texts written by the
// earlier (crypto-js) build of the database layer read back (kept in fixtures/crypto-js-fields.json).
import { spawnSync } from 'node:child_process';
import { createCipheriv, createDecipheriv, createHash, randomBytes } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { describe, expect, it } from 'vitest';
import { Aes256Cbc, DecryptError, paddedLength } from '../../src/db/cipher/aes256cbc';
import { Base64Error, decodeBase64, encodeBase64 } from '../../src/db/cipher/base64';
import { createFieldCipher, FieldDecryptError } from '../../src/db/cipher/fieldCipher';
import { md5, md5Finish, md5Prefix } from '../../src/db/cipher/md5';
import { decodeUtf8, Utf8Error } from '../../src/db/cipher/utf8';

const DECRYPTOR = fileURLToPath(new URL('./decrypt_field.py', import.meta.url));
const OLD_TEXTS = JSON.parse(readFileSync(new URL('./fixtures/crypto-js-fields.json', import.meta.url), 'utf8')) as {
  password: string;
  value: unknown;
  stored: string;
}[];
const PASSWORDS = [
  'a3f1c9e2b7d4a3f1c9e2b7d4a3f1c9e2b7d4a3f1c9e2b7d4a3f1c9e2b7d4a3f1', // the usual 64-hex form
  '12345678',
  'كلمة سر عربية طويلة جدا تتجاوز أربعة وستين بايتا في ترميز UTF-8 بكل تأكيد',
  'x'.repeat(128),
];
const VALUES: unknown[] = ['مريض رقم 1', '', null, 0, ['سكري', 'ضغط'], { a: 'ب' }, 'ملاحظات '.repeat(2000), '😀 emoji'];

function decryptIndependently(pairs: [string, string][]): string[] {
  const run = spawnSync('/usr/bin/python3', [DECRYPTOR, '--json'], { input: JSON.stringify(pairs), encoding: 'utf8' });
  if (run.status !== 0) throw new Error(`decryptor failed: ${run.stderr}`);
  return JSON.parse(run.stdout) as string[];
}

describe('MD5', () => {
  it('matches OpenSSL over every length around the block boundaries, whole and from a saved prefix', () => {
    for (let length = 0; length <= 200; length++) {
      const message = new Uint8Array(randomBytes(length));
      const expected = createHash('md5').update(message).digest('hex');
      expect(Buffer.from(md5(message)).toString('hex')).toBe(expected);
      const prefix = md5Prefix(message);
      const out = new Uint8Array(16);
      md5Finish(prefix, message, prefix.length, length, out, 0);
      expect(Buffer.from(out).toString('hex')).toBe(expected);
    }
  });
});

describe('AES-256-CBC', () => {
  it('matches OpenSSL both ways for lengths 0 to 70 with random keys and IVs', () => {
    const aes = new Aes256Cbc();
    for (let length = 0; length <= 70; length++) {
      const key = new Uint8Array(randomBytes(48));
      const plain = new Uint8Array(randomBytes(length));
      const out = new Uint8Array(paddedLength(length) + 3);
      aes.encryptInto(plain, length, key, 0, key, 32, out, 3);
      const ours = out.subarray(3);
      const whole = (() => {
        const c = createCipheriv('aes-256-cbc', key.subarray(0, 32), key.subarray(32));
        return Buffer.concat([c.update(plain), c.final()]);
      })();
      expect(Buffer.from(ours).toString('hex')).toBe(whole.toString('hex'));
      const back = Uint8Array.from(whole);
      const n = aes.decryptInPlace(back, 0, back.length, key, 0, key, 32);
      expect(Buffer.from(back.subarray(0, n)).equals(Buffer.from(plain))).toBe(true);
      const d = createDecipheriv('aes-256-cbc', key.subarray(0, 32), key.subarray(32));
      expect(Buffer.concat([d.update(ours), d.final()]).equals(Buffer.from(plain))).toBe(true);
    }
  });

  it('refuses a ciphertext of broken length or padding', () => {
    const aes = new Aes256Cbc();
    const key = new Uint8Array(48);
    expect(() => aes.decryptInPlace(new Uint8Array(15), 0, 15, key, 0, key, 32)).toThrow(DecryptError);
    expect(() => aes.decryptInPlace(new Uint8Array(0), 0, 0, key, 0, key, 32)).toThrow(DecryptError);
    const c = createCipheriv('aes-256-cbc', key.subarray(0, 32), key.subarray(32));
    c.setAutoPadding(false);
    const unpadded = Uint8Array.from(Buffer.concat([c.update(Buffer.alloc(16, 0x11)), c.final()]));
    expect(() => aes.decryptInPlace(unpadded, 0, 16, key, 0, key, 32)).toThrow('bad padding');
  });
});

describe('Base64', () => {
  it('matches the standard codec for every length 0 to 100', () => {
    for (let length = 0; length <= 100; length++) {
      const bytes = new Uint8Array(randomBytes(length));
      const text = encodeBase64(bytes);
      expect(text).toBe(Buffer.from(bytes).toString('base64'));
      expect(Buffer.from(decodeBase64(text)).equals(Buffer.from(bytes))).toBe(true);
    }
    const long = new Uint8Array(randomBytes(40_000));
    expect(encodeBase64(long)).toBe(Buffer.from(long).toString('base64'));
  });

  it.each(['abc', 'ab=c', 'a=bc', '====', 'ab c', 'abc\u0661', 'ab-_'])('refuses %j', (text) => {
    expect(() => decodeBase64(text)).toThrow(Base64Error);
  });
});

describe('UTF-8', () => {
  const fatal = new TextDecoder('utf-8', { fatal: true });
  const outcome = (bytes: Uint8Array) => {
    try {
      return decodeUtf8(bytes, 0, bytes.length);
    } catch (err) {
      return err instanceof Utf8Error ? 'refused' : String(err);
    }
  };
  const expected = (bytes: Uint8Array) => {
    try {
      return fatal.decode(bytes);
    } catch {
      return 'refused';
    }
  };

  it.each([
    ['Arabic and emoji', [...new TextEncoder().encode('مريض 😀 a')]],
    ['overlong slash', [0xc0, 0xaf]],
    ['overlong three bytes', [0xe0, 0x80, 0xaf]],
    ['a surrogate', [0xed, 0xa0, 0x80]],
    ['above U+10FFFF', [0xf4, 0x90, 0x80, 0x80]],
    ['a cut sequence', [0xd9, 0x85, 0xd8]],
    ['a lone continuation', [0x80]],
    ['U+FFFF and U+10FFFF', [0xef, 0xbf, 0xbf, 0xf4, 0x8f, 0xbf, 0xbf]],
  ])('decodes or refuses %s as a fatal TextDecoder does', (_name, bytes) => {
    expect(outcome(Uint8Array.from(bytes))).toBe(expected(Uint8Array.from(bytes)));
  });

  it('agrees with a fatal TextDecoder on random bytes, short and long', () => {
    for (let round = 0; round < 3000; round++) {
      const bytes = new Uint8Array(randomBytes(1 + (round % 40)));
      expect(outcome(bytes)).toBe(expected(bytes));
    }
    const long = new TextEncoder().encode('ملاحظة طويلة '.repeat(100));
    expect(outcome(long)).toBe(expected(long));
  });
});

describe('stored field texts', () => {
  it('written here open with the independent decryptor, for every password form and value', () => {
    const pairs: [string, string][] = [];
    const expected: string[] = [];
    for (const password of PASSWORDS) {
      const cipher = createFieldCipher(password);
      for (const value of VALUES) {
        const text = JSON.stringify(value);
        const stored = cipher.encrypt(text);
        const raw = Buffer.from(stored, 'base64');
        expect(raw.subarray(0, 8).toString('latin1')).toBe('Salted__');
        expect(raw.toString('base64')).toBe(stored);
        expect(cipher.decrypt(stored)).toBe(text);
        pairs.push([password, stored]);
        expected.push(text);
      }
    }
    expect(decryptIndependently(pairs)).toEqual(expected);
  });

  it('written by the earlier build read back unchanged', () => {
    for (const { password, value, stored } of OLD_TEXTS) {
      expect(JSON.parse(createFieldCipher(password).decrypt(stored))).toEqual(value);
    }
  });

  it('draw a fresh salt every time', () => {
    const cipher = createFieldCipher(PASSWORDS[0]);
    const salts = new Set<string>();
    for (let i = 0; i < 2000; i++) salts.add(Buffer.from(cipher.encrypt('"x"'), 'base64').subarray(8, 16).toString('hex'));
    expect(salts.size).toBe(2000);
  });

  it.each([
    ['another password', (s: string) => s, PASSWORDS[1]],
    ['a text without the marker', (s: string) => Buffer.from('Xalted__' + Buffer.from(s, 'base64').subarray(8).toString('latin1'), 'latin1').toString('base64'), PASSWORDS[0]],
    ['a cut text', (s: string) => s.slice(0, 24), PASSWORDS[0]],
    ['not Base64', () => 'plain text', PASSWORDS[0]],
  ])('refuse %s', (_name, change, password) => {
    const stored = createFieldCipher(PASSWORDS[0]).encrypt(JSON.stringify('مريض رقم 1'));
    expect(() => createFieldCipher(password).decrypt(change(stored))).toThrow(FieldDecryptError);
  });
});
