import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

type Hlc = typeof import('../../src/db/hlc');
let hlc: Hlc;
const T = 1_750_000_000_000;

beforeEach(async () => {
  vi.resetModules();
  vi.useFakeTimers();
  vi.setSystemTime(T);
  hlc = await import('../../src/db/hlc');
  hlc.initHlc('dev-a');
});

afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe('tick', () => {
  it('two ticks in one millisecond give counters 0 and 1 with the same ts', () => {
    expect(hlc.hlcNow()).toBe(`${T}:0:dev-a`);
    expect(hlc.hlcNow()).toBe(`${T}:1:dev-a`);
  });

  it('keeps the old ts and counts up after the wall clock moved back', () => {
    hlc.hlcNow();
    vi.setSystemTime(T - 5000);
    expect(hlc.hlcNow()).toBe(`${T}:1:dev-a`);
    vi.setSystemTime(T + 1);
    expect(hlc.hlcNow()).toBe(`${T + 1}:0:dev-a`);
  });

  it('adds the clock offset to the wall clock', () => {
    hlc.setHlcClockOffset(5000);
    expect(hlc.hlcNow()).toBe(`${T + 5000}:0:dev-a`);
  });

  it('stamps before initialisation have an empty node id', async () => {
    vi.resetModules();
    const fresh: Hlc = await import('../../src/db/hlc');
    expect(fresh.hlcNow()).toBe(`${T}:0:`);
  });
});

describe('receive', () => {
  it('a remote stamp with the same ts and a higher counter sets that counter + 1', () => {
    hlc.hlcNow();
    hlc.hlcReceive(`${T}:7:dev-b`);
    expect(hlc.hlcState()).toEqual({ ts: T, counter: 8, node: 'dev-a' });
    expect(hlc.hlcNow()).toBe(`${T}:9:dev-a`);
  });

  it('ignores a stamp 60,001 ms ahead and logs it; absorbs one exactly 60,000 ms ahead', () => {
    const info = vi.spyOn(console, 'info').mockImplementation(() => {});
    hlc.hlcReceive(`${T + 60_001}:3:dev-b`);
    expect(hlc.hlcState()).toEqual({ ts: 0, counter: 0, node: 'dev-a' });
    expect(info).toHaveBeenCalledWith('[Morvid]', {
      context: 'hlc',
      action: 'remote-stamp-out-of-range',
      remoteTs: T + 60_001,
      hubNowMs: T,
      maxDriftMs: 60_000,
    });
    hlc.hlcReceive(`${T + 60_000}:3:dev-b`);
    expect(hlc.hlcState()).toEqual({ ts: T + 60_000, counter: 4, node: 'dev-a' });
  });

  it('after absorbing a stamp 59 s ahead, ticks continue from it until physical time passes it', () => {
    hlc.hlcReceive(`${T + 59_000}:0:dev-b`);
    expect(hlc.hlcNow()).toBe(`${T + 59_000}:2:dev-a`);
    vi.setSystemTime(T + 1000);
    expect(hlc.hlcNow()).toBe(`${T + 59_000}:3:dev-a`);
    vi.setSystemTime(T + 59_001);
    expect(hlc.hlcNow()).toBe(`${T + 59_001}:0:dev-a`);
  });

  it('logs an inherited lead when the state runs more than 60 s ahead of physical time', () => {
    const info = vi.spyOn(console, 'info').mockImplementation(() => {});
    hlc.hlcReceive(`${T + 59_000}:0:dev-b`);
    hlc.setHlcClockOffset(-2000);
    expect(hlc.hlcNow()).toBe(`${T + 59_000}:2:dev-a`);
    expect(info).toHaveBeenCalledWith('[Morvid]', {
      context: 'hlc',
      action: 'inherited-lead-detected',
      stateTs: T + 59_000,
      hubNowMs: T - 2000,
      maxAbsorbedRemoteTs: T + 59_000,
      maxDriftMs: 60_000,
    });
  });

  it('physical time alone greatest gives counter 0; unparsable stamps are ignored', () => {
    hlc.hlcReceive(`${T - 10}:5:dev-b`);
    expect(hlc.hlcState()).toEqual({ ts: T, counter: 0, node: 'dev-a' });
    hlc.hlcReceive('garbage');
    hlc.hlcReceive('');
    hlc.hlcReceive(undefined);
    expect(hlc.hlcState()).toEqual({ ts: T, counter: 0, node: 'dev-a' });
  });
});

describe('parse and order', () => {
  it.each([
    ['5:2:a:b', { ts: 5, counter: 2, node: 'a:b' }],
    ['5:2', { ts: 5, counter: 2, node: '' }],
    ['5:2:', { ts: 5, counter: 2, node: '' }],
    ['12abc:3x:n', { ts: 12, counter: 3, node: 'n' }],
    ['x:2:a', null],
    ['5', null],
    ['', null],
  ])('parseHlc(%s)', (text, expected) => {
    expect(hlc.parseHlc(text)).toEqual(expected);
  });

  it.each<[string | undefined, string | undefined, number]>([
    ['10:0:a', '9:99:z', 1],
    ['10:1:a', '10:1:b', -1],
    ['10:1:b', '10:1:a', 1],
    ['10:1:a', '10:1:a', 0],
    [undefined, '0:0:', 0],
    ['junk', '0:0:x', -1],
  ])('compareHlc(%s, %s) has sign %i', (a, b, sign) => {
    expect(Math.sign(hlc.compareHlc(a, b))).toBe(sign);
  });

  it('returns the ts or counter difference when they differ', () => {
    expect(hlc.compareHlc('10:0:a', '7:0:a')).toBe(3);
    expect(hlc.compareHlc('10:2:a', '10:5:a')).toBe(-3);
  });

  it('compareHlcStrict gives null for unparsable stamps', () => {
    expect(hlc.compareHlcStrict('1:0:a', undefined)).toBeNull();
    expect(hlc.compareHlcStrict('x:0', '1:0:a')).toBeNull();
    expect(hlc.compareHlcStrict('2:0:a', '1:0:a')).toBe(1);
  });
});
