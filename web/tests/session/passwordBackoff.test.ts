// @vitest-environment jsdom
// The clinic password's back-off on a held clock: five free failures, then 30 s doubling; a wait
// refuses without checking; a right password starts over; the count outlives a restart and a
// clock set back never lengthens a wait.
import { beforeEach, describe, expect, it, vi } from 'vitest';
import {
  attemptPassword,
  PASSWORD_BACKOFF_KEY,
  readPasswordBackoff,
  waitSeconds,
} from '../../src/lib/session/passwordBackoff';

const T0 = 1_750_000_000_000;

describe('password back-off', () => {
  let now = T0;
  const clock = () => now;
  const wrong = vi.fn(async () => null);
  const right = vi.fn(async () => 'opened');

  beforeEach(() => {
    localStorage.clear();
    now = T0;
    wrong.mockClear();
    right.mockClear();
  });

  it('lets five wrong passwords through, then waits 30 s, doubling, and refuses early attempts unchecked', async () => {
    for (let i = 0; i < 5; i += 1) expect(await attemptPassword(wrong, clock)).toEqual({ outcome: 'wrong' });
    expect(await attemptPassword(wrong, clock)).toEqual({ outcome: 'wrong' });
    expect(wrong).toHaveBeenCalledTimes(6);

    const waits: number[] = [];
    for (const expected of [30_000, 60_000, 120_000]) {
      now += expected - 1_000;
      const early = await attemptPassword(right, clock);
      expect(early).toEqual({ outcome: 'wait', waitMs: 1_000 });
      expect(right).not.toHaveBeenCalled();
      now += 1_000;
      expect(await attemptPassword(wrong, clock)).toEqual({ outcome: 'wrong' });
      waits.push(readPasswordBackoff(now).nextAttemptAt - now);
    }
    expect(waits).toEqual([60_000, 120_000, 240_000]);
    expect(waitSeconds(29_001)).toBe(30);
  });

  it('a right password after the wait opens and starts the count over', async () => {
    for (let i = 0; i < 6; i += 1) await attemptPassword(wrong, clock);
    now += 30_000;
    expect(await attemptPassword(right, clock)).toEqual({ outcome: 'ok', value: 'opened' });
    expect(localStorage.getItem(PASSWORD_BACKOFF_KEY)).toBeNull();
    for (let i = 0; i < 5; i += 1) expect((await attemptPassword(wrong, clock)).outcome).toBe('wrong');
  });

  it('keeps the count across a restart, and a clock set back shortens nothing beyond the count', async () => {
    for (let i = 0; i < 6; i += 1) await attemptPassword(wrong, clock);
    // A new page reads the stored count: the wait still holds.
    expect((await attemptPassword(right, clock)).outcome).toBe('wait');
    // The clock goes back a day: the wait is the count's 30 s from now, not a day and 30 s.
    now -= 86_400_000;
    expect(await attemptPassword(right, clock)).toEqual({ outcome: 'wait', waitMs: 30_000 });
    now += 30_000;
    expect((await attemptPassword(right, clock)).outcome).toBe('ok');
  });

  it('a failing check (not a wrong password) counts nothing and passes its error on', async () => {
    const broken = async () => {
      throw new Error('disk full');
    };
    for (let i = 0; i < 7; i += 1) await expect(attemptPassword(broken, clock)).rejects.toThrow('disk full');
    expect(readPasswordBackoff(now).failures).toBe(0);
  });

  it.each([['not json'], ['{"failures":-1,"nextAttemptAt":0}'], ['{"failures":"6"}']])('reads stored %j as no failures', async (stored) => {
    localStorage.setItem(PASSWORD_BACKOFF_KEY, stored);
    expect(readPasswordBackoff(now)).toEqual({ failures: 0, nextAttemptAt: 0 });
  });
});
