// @vitest-environment jsdom
import { act, cleanup, render, screen } from '@testing-library/react';
import { MemoryRouter, useLocation } from 'react-router';
import { afterEach, beforeAll, describe, expect, it, vi } from 'vitest';
import { TrayEventBridge } from '../../src/components/tray/TrayEventBridge';
import { initI18n } from '../../src/i18n';
import { listenWhileMounted, type MorvidBridge, type ShellEvent } from '../../src/lib/desktop';
import { forwardConsoleToLog, formatLogArgument, formatLogLine } from '../../src/lib/forwardConsoleToLog';

const toastMock = vi.hoisted(() => vi.fn());
vi.mock('sonner', () => ({ toast: toastMock }));

type Handler = (e: ShellEvent) => void;

function installShell(responses: Record<string, unknown> = {}, listenDelay?: Promise<void>) {
  const listeners = new Map<string, Set<Handler>>();
  const calls: { cmd: string; args?: Record<string, unknown> }[] = [];
  const bridge: MorvidBridge = {
    kind: 'bridge',
    invoke: vi.fn(async (cmd: string, args?: Record<string, unknown>) => {
      calls.push({ cmd, args });
      const answer = responses[cmd];
      if (answer instanceof Error) throw answer.message;
      return answer ?? null;
    }),
    listen: vi.fn(async (event: string, handler: Handler) => {
      if (listenDelay) await listenDelay;
      if (!listeners.has(event)) listeners.set(event, new Set());
      listeners.get(event)!.add(handler);
      return () => listeners.get(event)!.delete(handler);
    }),
  };
  window.__MORVID__ = bridge;
  const emit = (event: string) => listeners.get(event)?.forEach((h) => h({ event, payload: null }));
  const count = (event: string) => listeners.get(event)?.size ?? 0;
  return { calls, emit, count };
}

function Where() {
  const location = useLocation();
  return <div data-testid="where">{location.pathname + location.search}</div>;
}

beforeAll(() => {
  initI18n();
});

afterEach(() => {
  cleanup();
  delete window.__MORVID__;
  toastMock.mockReset();
  vi.restoreAllMocks();
});

describe('TrayEventBridge', () => {
  it('opens the backup and devices tabs and announces a ready PIN', async () => {
    vi.spyOn(console, 'info').mockImplementation(() => undefined);
    const shell = installShell({ get_pairing_pin: '123456' });
    render(
      <MemoryRouter initialEntries={['/patients']}>
        <TrayEventBridge />
        <Where />
      </MemoryRouter>,
    );
    await act(async () => {});
    await act(async () => shell.emit('tray-backup-now'));
    expect(screen.getByTestId('where').textContent).toBe('/settings?tab=backup');
    expect(console.info).toHaveBeenCalledWith('[Morvid]', { context: 'tray-backup-now event received' });

    await act(async () => shell.emit('tray-pair-device'));
    expect(screen.getByTestId('where').textContent).toBe('/settings?tab=devices');
    expect(shell.calls.filter((c) => c.cmd === 'get_pairing_pin')).toHaveLength(1);
    expect(toastMock).toHaveBeenCalledWith('رمز الإقران جاهز', {
      description: 'اعرض الرمز الظاهر على هذه الشاشة للجهاز الذي يريد الانضمام',
    });
  });

  it('shows no toast without a PIN or when the call fails, and keeps the navigation', async () => {
    vi.spyOn(console, 'info').mockImplementation(() => undefined);
    const responses: Record<string, unknown> = { get_pairing_pin: null };
    const shell = installShell(responses);
    render(
      <MemoryRouter>
        <TrayEventBridge />
        <Where />
      </MemoryRouter>,
    );
    await act(async () => {});
    await act(async () => shell.emit('tray-pair-device'));
    responses.get_pairing_pin = '';
    await act(async () => shell.emit('tray-pair-device'));
    responses.get_pairing_pin = new Error('Command get_pairing_pin not found');
    await act(async () => shell.emit('tray-pair-device'));
    expect(screen.getByTestId('where').textContent).toBe('/settings?tab=devices');
    expect(toastMock).not.toHaveBeenCalled();
  });

  it('removes its listeners on unmount, also those registered after it', async () => {
    let release!: () => void;
    const late = new Promise<void>((r) => (release = r));
    const shell = installShell({}, late);
    const { unmount } = render(
      <MemoryRouter>
        <TrayEventBridge />
      </MemoryRouter>,
    );
    unmount();
    await act(async () => release());
    expect(shell.count('tray-backup-now')).toBe(0);
    expect(shell.count('tray-pair-device')).toBe(0);
  });

  it('registers nothing in a plain browser', async () => {
    render(
      <MemoryRouter>
        <TrayEventBridge />
      </MemoryRouter>,
    );
    expect(window.__MORVID__).toBeUndefined();
  });

  it('logs a failed registration', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    window.__MORVID__ = {
      kind: 'gtk',
      invoke: async () => null,
      listen: async () => {
        throw 'listen refused';
      },
    };
    render(
      <MemoryRouter>
        <TrayEventBridge />
      </MemoryRouter>,
    );
    await act(async () => {});
    expect(warn).toHaveBeenCalledWith('[Morvid]', { context: 'tray event listener setup failed', err: 'listen refused' });
  });
});

describe('listenWhileMounted', () => {
  it('drops events after cleanup', async () => {
    const shell = installShell();
    const seen: string[] = [];
    const stop = listenWhileMounted('hub-started', (e) => seen.push(e.event));
    await act(async () => {});
    shell.emit('hub-started');
    stop();
    shell.emit('hub-started');
    expect(seen).toEqual(['hub-started']);
  });
});

describe('console forwarding', () => {
  it('writes texts unchanged, errors reduced and other values as JSON', () => {
    const err = Object.assign(new Error('\n  first line  \nsecond'), { code: 'E42' });
    expect(formatLogArgument('plain')).toBe('plain');
    expect(formatLogArgument(err)).toBe('{"name":"Error","code":"E42","message":"first line"}');
    expect(formatLogArgument(Object.assign(new TypeError('x'), { code: { nested: true } }))).toBe('{"name":"TypeError","message":"x"}');
    expect(formatLogArgument({ context: 'c', err: new RangeError('bad') })).toBe('{"context":"c","err":{"name":"RangeError","message":"bad"}}');
    const circular: Record<string, unknown> = {};
    circular.self = circular;
    expect(formatLogArgument(circular)).toBe('[object Object]');
    expect(formatLogArgument(undefined)).toBe('undefined');
    expect(formatLogArgument(10n)).toBe('10');
    expect(formatLogLine(['[Morvid]', { context: 'session', action: 'x' }, 3])).toBe('[Morvid] {"context":"session","action":"x"} 3');
  });

  it('sends each console call to the log plug-in at its level after the original', async () => {
    const shell = installShell();
    const originals = { log: console.log, debug: console.debug, info: console.info, warn: console.warn, error: console.error };
    const spies = Object.fromEntries(
      Object.keys(originals).map((m) => [m, vi.spyOn(console, m as keyof typeof originals).mockImplementation(() => undefined)]),
    );
    try {
      await forwardConsoleToLog();
      console.log('a');
      console.debug('b');
      console.info('[Morvid]', { context: 'c' });
      console.warn('d');
      console.error(new Error('e'));
      expect(spies.info).toHaveBeenCalledWith('[Morvid]', { context: 'c' });
      expect(shell.calls.map((c) => [c.cmd, c.args])).toEqual([
        ['plugin:log|log', { level: 1, message: 'a' }],
        ['plugin:log|log', { level: 2, message: 'b' }],
        ['plugin:log|log', { level: 3, message: '[Morvid] {"context":"c"}' }],
        ['plugin:log|log', { level: 4, message: 'd' }],
        ['plugin:log|log', { level: 5, message: '{"name":"Error","message":"e"}' }],
      ]);
    } finally {
      Object.assign(console, originals);
    }
  });
});
