/**
 * Start-up probe of the web view's Ed25519 support (WebCrypto): sign "probe" with a random key and
 * export its public half. Only logged; nothing depends on the answer.
 */

import { logInfo } from './log';

// The fixed PKCS#8 prefix of an Ed25519 private key (RFC 8410), followed by the 32 seed bytes.
const PKCS8_ED25519_PREFIX = [0x30, 0x2e, 0x02, 0x01, 0x00, 0x30, 0x05, 0x06, 0x03, 0x2b, 0x65, 0x70, 0x04, 0x22, 0x04, 0x20];

export async function probeEd25519Support(): Promise<void> {
  let sigBytes = 0;
  let pubkeyBytes = 0;
  let errorName: string | null = null;
  try {
    const subtle = globalThis.crypto.subtle;
    const pkcs8 = new Uint8Array(48);
    pkcs8.set(PKCS8_ED25519_PREFIX);
    pkcs8.set(globalThis.crypto.getRandomValues(new Uint8Array(32)), 16);
    const privateKey = await subtle.importKey('pkcs8', pkcs8, { name: 'Ed25519' }, true, ['sign']);
    const signature = await subtle.sign({ name: 'Ed25519' }, privateKey, new TextEncoder().encode('probe'));
    sigBytes = signature.byteLength;
    const jwk = await subtle.exportKey('jwk', privateKey);
    const publicKey = await subtle.importKey(
      'jwk',
      { kty: jwk.kty, crv: jwk.crv, x: jwk.x },
      { name: 'Ed25519' },
      true,
      ['verify'],
    );
    pubkeyBytes = (await subtle.exportKey('raw', publicKey)).byteLength;
  } catch (err) {
    errorName = err instanceof Error ? err.name : String(err);
  }
  logInfo({
    context: 'ed25519-probe',
    supported: sigBytes === 64 && pubkeyBytes === 32,
    sigBytes,
    pubkeyBytes,
    errorName,
    userAgent: typeof navigator !== 'undefined' ? navigator.userAgent : '',
  });
}
