import { describe, expect, it } from 'vitest';
import { decryptInSlices } from '../../src/db/fieldEncryption';

type Doc = Parameters<Parameters<typeof decryptInSlices>[1]>[0];
const docs = (from: number, n: number) => Array.from({ length: n }, (_, i) => ({ id: `d${from + i}` }) as unknown as Doc);

/** A read that hands over its batches on timers of its own, as the storage's callbacks do. */
function timedRead(batches: Doc[][], failAfter?: number) {
  return (onRead: (batch: Doc[]) => void) =>
    new Promise<void>((resolve, reject) => {
      let i = 0;
      const next = () => {
        if (failAfter !== undefined && i === failAfter) return reject(new Error('read failed'));
        if (i === batches.length) return resolve();
        onRead(batches[i++]);
        setTimeout(next, 0);
      };
      setTimeout(next, 0);
    });
}

describe('decryptInSlices', () => {
  it('hands on every document once, in order, a slice at a time, with other tasks run between slices', async () => {
    const seen: string[] = [];
    const slices: number[] = [];
    let ticks = 0;
    const ticker = setInterval(() => (ticks += 1), 0);
    const tickAt: number[] = [];
    await decryptInSlices(
      timedRead([docs(0, 7), docs(7, 3), docs(10, 5)]),
      (doc) => ({ ...doc, open: true }) as unknown as Doc,
      (batch) => {
        tickAt.push(ticks);
        slices.push(batch.length);
        for (const d of batch) {
          expect((d as unknown as { open: boolean }).open).toBe(true);
          seen.push((d as unknown as { id: string }).id);
        }
      },
      3,
    );
    clearInterval(ticker);
    expect(seen).toEqual(Array.from({ length: 15 }, (_, i) => `d${i}`));
    expect(slices).toEqual([3, 3, 1, 3, 3, 2]);
    // Another task ran between any two slices: the page is not held for the whole read.
    for (let i = 1; i < tickAt.length; i++) expect(tickAt[i]).toBeGreaterThan(tickAt[i - 1]);
  });

  it('fails with the read\'s error, and with the handler\'s', async () => {
    await expect(decryptInSlices(timedRead([docs(0, 2), docs(2, 2)], 1), (d) => d, () => undefined)).rejects.toThrow('read failed');
    await expect(
      decryptInSlices(timedRead([docs(0, 2)]), (d) => d, () => {
        throw new Error('handler failed');
      }),
    ).rejects.toThrow('handler failed');
  });
});
