import { afterEach, describe, expect, it, vi } from 'vitest';
import { logDebug, logInfoOnChange, resetLoggedState } from './log';

describe('logInfoOnChange', () => {
  afterEach(() => {
    vi.restoreAllMocks();
    resetLoggedState();
  });

  it('writes a repeating state once, and again when it changes (volatile fields not compared)', () => {
    const info = vi.spyOn(console, 'info').mockImplementation(() => undefined);
    const polls: [Record<string, unknown>, boolean][] = [
      [{ state: 'idle', ms: 3 }, true],
      [{ state: 'idle', ms: 9 }, false],
      [{ state: 'idle', ms: 4 }, false],
      [{ state: 'syncing', ms: 4 }, true],
      [{ state: 'idle', ms: 1 }, true],
      [{ state: 'idle', ms: 2, error: 'hub gone' }, true],
    ];
    for (const [fields, written] of polls) {
      expect(logInfoOnChange('poll', { context: 'lan-sync', action: 'poll', ...fields }, ['ms'])).toBe(written);
    }
    expect(info).toHaveBeenCalledTimes(4);
    expect(info.mock.calls[0]).toEqual(['[Morvid]', { context: 'lan-sync', action: 'poll', state: 'idle', ms: 3 }]);
  });

  it('keeps each key apart, and a reset key writes again', () => {
    const info = vi.spyOn(console, 'info').mockImplementation(() => undefined);
    expect(logInfoOnChange('a', { context: 'x' })).toBe(true);
    expect(logInfoOnChange('b', { context: 'x' })).toBe(true);
    expect(logInfoOnChange('a', { context: 'x' })).toBe(false);
    resetLoggedState('a');
    expect(logInfoOnChange('a', { context: 'x' })).toBe(true);
    expect(info).toHaveBeenCalledTimes(3);
  });

  it('debug lines go to console.debug, which the native log drops at its info level', () => {
    const debug = vi.spyOn(console, 'debug').mockImplementation(() => undefined);
    const info = vi.spyOn(console, 'info').mockImplementation(() => undefined);
    logDebug({ context: 'dedup-backfill', done: 500, total: 1000 });
    expect(debug).toHaveBeenCalledWith('[Morvid]', { context: 'dedup-backfill', done: 500, total: 1000 });
    expect(info).not.toHaveBeenCalled();
  });
});
