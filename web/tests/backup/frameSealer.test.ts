// The backup sealer's worker: the same frame bytes as the page's own sealer for the same inputs,
// the passphrase's bytes zeroed on both sides, frames in order, and the page's sealer when no
// worker starts.
import { afterEach, describe, expect, it } from 'vitest';
import { decodeV2Frame, openFrame, sealFrame } from '../../src/lib/backup/codec';
import { deriveBackupKey } from '../../src/lib/backup/crypto';
import { openFrameSealer, setSealWorkerFactoryForTests, type SealWorkerLike } from '../../src/lib/backup/frameSealer';
import type { BackupFramePayload } from '../../src/lib/backup/format';
import { sealWorkerStandIn } from './sealWorkerStandIn';

const PASSPHRASE = 'كلمة-سر-العيادة-1';
const SALT = new Uint8Array(16).map((_, i) => i * 7);

function fixedIvs() {
  let n = 0;
  return () => {
    n += 1;
    return new Uint8Array(12).map((_, i) => (n * 31 + i) & 0xff);
  };
}

const payloads: BackupFramePayload[] = [
  {
    collection: 'patients',
    frameIndex: 0,
    records: [
      { id: 'p-1', name: 'مريم الحسن', notes: 'line\nbreak "quoted" \u2028 😀', age: 41, tags: ['a', 'b'], nested: { x: null, y: [1, 2.5] } },
      { id: 'p-2', name: 'Zed', missing: undefined, deleted: false },
    ],
  },
  { collection: 'patients', frameIndex: 1, records: [] },
  { collection: '__clinicId__', frameIndex: 0, records: [{ clinicId: 'clinic-1' }] },
];

afterEach(() => setSealWorkerFactoryForTests(null));

describe('the backup sealer', () => {
  it('seals in its worker exactly the bytes the page would, frame by frame, in order', async () => {
    const worker = sealWorkerStandIn(fixedIvs());
    setSealWorkerFactoryForTests(() => worker);
    const sealer = await openFrameSealer(PASSPHRASE, SALT);
    const fromWorker = await Promise.all(payloads.map((p) => sealer.seal(p)));
    sealer.close();
    expect(worker.terminated).toBe(true);

    const key = await deriveBackupKey(PASSPHRASE, SALT);
    const ivs = fixedIvs();
    for (const [i, payload] of payloads.entries()) {
      const inPage = await sealFrame(key, payload, ivs());
      expect(Buffer.from(fromWorker[i]).equals(Buffer.from(inPage)), `frame ${i}`).toBe(true);
      const frame = decodeV2Frame(fromWorker[i], 0);
      const opened = await openFrame(key, frame.iv, frame.ciphertext, payload, 'backup.decryptionFailed');
      expect(opened).toEqual(JSON.parse(JSON.stringify(payload)));
    }
    // Every frame took its own IV.
    expect(new Set(fromWorker.map((f) => Buffer.from(decodeV2Frame(f, 0).iv).toString('hex'))).size).toBe(payloads.length);
  });

  it('hands the passphrase over as bytes and zeroes them on both sides once the key is derived', async () => {
    const worker = sealWorkerStandIn();
    setSealWorkerFactoryForTests(() => worker);
    const sealer = await openFrameSealer(PASSPHRASE, SALT);
    sealer.close();
    const keyRequest = worker.received.find((r) => r.type === 'key');
    expect(keyRequest?.type).toBe('key');
    if (keyRequest?.type !== 'key') return;
    expect(keyRequest.passphrase.length).toBeGreaterThan(0);
    expect(keyRequest.passphrase.every((b) => b === 0)).toBe(true);
    expect(Array.from(keyRequest.salt)).toEqual(Array.from(SALT));
  });

  it('seals in the page, with the same key, when the worker cannot start or fails first', async () => {
    const key = await deriveBackupKey(PASSPHRASE, SALT);
    const failing: SealWorkerLike = {
      onmessage: null,
      onerror: null,
      postMessage() {
        queueMicrotask(() => failing.onerror?.({ message: 'refused', preventDefault() {} } as ErrorEvent));
      },
      terminate() {},
    };
    for (const factory of [() => null, () => failing, () => { throw new Error('no workers here'); }]) {
      setSealWorkerFactoryForTests(factory);
      const sealer = await openFrameSealer(PASSPHRASE, SALT);
      const frame = decodeV2Frame(await sealer.seal(payloads[0]), 0);
      expect(await openFrame(key, frame.iv, frame.ciphertext, payloads[0], 'x')).toEqual(JSON.parse(JSON.stringify(payloads[0])));
      sealer.close();
    }
  });

  it('fails the frames still being sealed when it is closed, and every later one', async () => {
    setSealWorkerFactoryForTests(() => sealWorkerStandIn());
    const sealer = await openFrameSealer(PASSPHRASE, SALT);
    const pending = sealer.seal(payloads[0]);
    sealer.close();
    await expect(pending).rejects.toThrow('backup sealer closed');
    await expect(sealer.seal(payloads[1])).rejects.toThrow('backup sealer closed');
  });
});
