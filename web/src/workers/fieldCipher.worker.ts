/**
 * The field cipher's worker: encrypts and decrypts batches of stored fields for the database's
 * large reads and writes (see db/cipher/cipherPool), one request after another.
 */

import { FieldCipherCore, type CipherRequest } from '../db/cipher/cipherPool';

const core = new FieldCipherCore((reply) => self.postMessage(reply));

self.onmessage = (event: MessageEvent<CipherRequest>) => core.handle(event.data);
