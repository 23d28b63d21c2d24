// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { useState } from 'react';
import { MemoryRouter, useLocation } from 'react-router';
import { afterEach, beforeAll, describe, expect, it, vi } from 'vitest';
import { radioKeyTarget } from '../../src/components/common/RadioCardGroup';
import { BoundaryPanel } from '../../src/components/errors/BoundaryPanel';
import { CrashScreen } from '../../src/components/errors/CrashScreen';
import { ErrorBoundary, resetKeysChanged } from '../../src/components/errors/ErrorBoundary';
import { isApplePlatform, openGlobalSearch } from '../../src/components/layout/AppHeader';
import { useDesktopShell } from '../../src/hooks/useDesktopShell';
import { enqueuePairingRequest } from '../../src/components/layout/AppLayout';
import { i18n, initI18n } from '../../src/i18n';
import { CurrentRoleProvider } from '../../src/lib/currentRole';
import { logError } from '../../src/lib/errorLog';
import { printView } from '../../src/lib/print/usePrintView';
import { SettingsPage } from '../../src/pages/settings/SettingsPage';
import { searchWithTab, selectedSettingsTab, visibleSettingsTabs } from '../../src/pages/settings/settingsTabs';

beforeAll(() => {
  initI18n();
});

afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
  delete window.__MORVID__;
});

function Boom({ fail }: { fail: boolean }) {
  if (fail) throw new Error('render failed');
  return <p>fine</p>;
}

describe('error boundaries', () => {
  it('show the panel, log the error, and reset when a reset key changes', () => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    let setKey!: (k: string) => void;
    let setFail!: (f: boolean) => void;
    function Harness() {
      const [key, sk] = useState('/a');
      const [fail, sf] = useState(true);
      setKey = sk;
      setFail = sf;
      return (
        <ErrorBoundary resetKeys={[key]} fallback={(reset) => <BoundaryPanel onRetry={reset} />}>
          <Boom fail={fail} />
        </ErrorBoundary>
      );
    }
    render(<Harness />);
    expect(screen.getByTestId('error-boundary-panel').textContent).toContain('حدث خطأ ما');
    expect(error).toHaveBeenCalledWith(
      '[Morvid]',
      expect.objectContaining({ context: 'ErrorBoundary caught render error', error: 'render failed', componentStack: expect.any(String) }),
    );
    expect(error).toHaveBeenCalledWith('[Morvid]', { context: 'ErrorBoundary', message: 'render failed', stack: expect.any(String) });

    // Try Again renders the children again (still failing here).
    fireEvent.click(screen.getByRole('button', { name: 'حاول مرة أخرى' }));
    expect(screen.getByTestId('error-boundary-panel')).toBeTruthy();

    act(() => {
      setFail(false);
      setKey('/b');
    });
    expect(screen.getByText('fine')).toBeTruthy();
  });

  it('compare reset keys element by element, length included', () => {
    expect(resetKeysChanged(['/a'], ['/a'])).toBe(false);
    expect(resetKeysChanged(['/a'], ['/b'])).toBe(true);
    expect(resetKeysChanged(['/a'], ['/a', 1])).toBe(true);
    expect(resetKeysChanged(undefined, undefined)).toBe(false);
  });

  it('the outer fallback needs no translations and reloads', () => {
    render(<CrashScreen />);
    const text = screen.getByTestId('crash-screen').textContent ?? '';
    for (const part of ['حدث خطأ غير متوقع', 'Something went wrong', 'يُرجى إعادة تحميل التطبيق للمتابعة.', 'Please reload the app to continue.']) {
      expect(text).toContain(part);
    }
    expect(screen.getByRole('button').textContent).toBe('إعادة تحميل / Reload');
  });

  it('logError writes at its level with the default context', () => {
    const spies = {
      error: vi.spyOn(console, 'error').mockImplementation(() => undefined),
      warn: vi.spyOn(console, 'warn').mockImplementation(() => undefined),
      info: vi.spyOn(console, 'info').mockImplementation(() => undefined),
    };
    logError({ level: 'error', message: 'm', stack: 's', context: 'ctx' });
    logError({ level: 'warn', message: 'w' });
    logError({ message: 'i' });
    expect(spies.error).toHaveBeenCalledWith('[Morvid]', { context: 'ctx', message: 'm', stack: 's' });
    expect(spies.warn).toHaveBeenCalledWith('[Morvid]', { context: 'error-log', message: 'w', stack: undefined });
    expect(spies.info).toHaveBeenCalledWith('[Morvid]', { context: 'error-log', message: 'i', stack: undefined });
  });
});

describe('settings tabs', () => {
  it('show tabs by role and shell', () => {
    const ids = (v: { isAdmin: boolean; isDesktop: boolean }) => visibleSettingsTabs(v).map((t) => t.id);
    expect(ids({ isAdmin: true, isDesktop: true })).toEqual([
      'scheduling', 'display', 'accessibility', 'doctors', 'staff', 'backup', 'dbHistory',
      'security', 'devices', 'desktop', 'errorLog', 'import', 'privacy', 'help',
    ]);
    expect(ids({ isAdmin: true, isDesktop: false })).toHaveLength(13);
    expect(ids({ isAdmin: false, isDesktop: false })).toEqual([
      'scheduling', 'display', 'accessibility', 'doctors', 'backup', 'dbHistory', 'devices', 'privacy', 'help',
    ]);
  });

  it('select from the address, falling back to scheduling', () => {
    const staffOnly = visibleSettingsTabs({ isAdmin: false, isDesktop: false });
    expect(selectedSettingsTab('backup', staffOnly)).toBe('backup');
    expect(selectedSettingsTab('staff', staffOnly)).toBe('scheduling');
    expect(selectedSettingsTab('desktop', staffOnly)).toBe('scheduling');
    expect(selectedSettingsTab('nonsense', staffOnly)).toBe('scheduling');
    expect(selectedSettingsTab(null, staffOnly)).toBe('scheduling');
    expect(searchWithTab(new URLSearchParams('a=1&tab=display'), 'scheduling').toString()).toBe('a=1');
    expect(searchWithTab(new URLSearchParams('a=1'), 'backup').toString()).toBe('a=1&tab=backup');
  });

  it('render the page for a non-administrator without the setup box or admin tabs', async () => {
    localStorage.setItem('morvid_onboarding_completed', 'true');
    function Where() {
      const l = useLocation();
      return <span data-testid="where">{l.search}</span>;
    }
    render(
      <CurrentRoleProvider value={{ role: 'receptionist', isAdmin: false, isBootstrap: false }}>
        <MemoryRouter initialEntries={['/settings?tab=staff']}>
          <SettingsPage />
          <Where />
        </MemoryRouter>
      </CurrentRoleProvider>,
    );
    expect(screen.queryByTestId('bootstrap-banner')).toBeNull();
    expect(screen.getAllByRole('tab')).toHaveLength(9);
    expect(screen.getByRole('tab', { selected: true }).getAttribute('data-tab')).toBe('scheduling');
    fireEvent.click(screen.getByRole('tab', { name: 'الخصوصية' }));
    expect(screen.getByTestId('where').textContent).toBe('?tab=privacy');
    expect(screen.getByTestId('privacy-tab').textContent).toContain('سياسة الخصوصية');
  });
});

describe('radio card keys', () => {
  it.each([
    ['ArrowRight', 0, 'rtl', 2],
    ['ArrowLeft', 0, 'rtl', 1],
    ['ArrowLeft', 2, 'rtl', 0],
    ['ArrowRight', 0, 'ltr', 1],
    ['ArrowLeft', 0, 'ltr', 2],
    ['ArrowDown', 2, 'rtl', 0],
    ['ArrowUp', 0, 'ltr', 2],
    ['Home', 2, 'ltr', 0],
    ['End', 0, 'rtl', 2],
    [' ', 1, 'rtl', 1],
    ['Enter', 1, 'ltr', 1],
    ['Tab', 1, 'ltr', null],
  ] as const)('%s from %i in %s goes to %s', (key, from, dir, to) => {
    expect(radioKeyTarget(key, from, 3, dir)).toBe(to);
  });
});

describe('pairing requests', () => {
  it('queue one card per session in arrival order', () => {
    const a = { session_id: 's1', device_name: 'A', device_id: 'd1' };
    const b = { session_id: 's2', device_name: 'B', device_id: 'd2' };
    let q = enqueuePairingRequest([], a);
    q = enqueuePairingRequest(q, b);
    q = enqueuePairingRequest(q, { ...a, device_name: 'A again' });
    expect(q).toEqual([a, b]);
    expect(enqueuePairingRequest(q, null as never)).toEqual([a, b]);
  });
});

describe('printing', () => {
  it('leaves exactly one printed view after printing twice, and prints on the next frame', async () => {
    const print = vi.fn();
    window.print = print;
    vi.spyOn(window, 'requestAnimationFrame').mockImplementation((cb) => {
      cb(0);
      return 0;
    });
    printView(<p data-testid="first">first</p>);
    printView(<p data-testid="second">second</p>);
    await act(async () => {});
    expect(document.querySelectorAll('#print-root')).toHaveLength(1);
    const root = document.getElementById('print-root')!;
    expect(root.children).toHaveLength(1);
    expect(root.textContent).toBe('second');
    expect(print).toHaveBeenCalledTimes(2);
  });

  it('uses print_webview inside the shell', async () => {
    const invoke = vi.fn(async () => null);
    window.__MORVID__ = { kind: 'gtk', invoke, listen: async () => () => undefined };
    vi.spyOn(window, 'requestAnimationFrame').mockImplementation((cb) => {
      cb(0);
      return 0;
    });
    printView(<p>slip</p>);
    await act(async () => {});
    expect(invoke).toHaveBeenCalledWith('print_webview', {});
  });
});

describe('header', () => {
  it('recognises Apple platforms for the shortcut hint', () => {
    for (const p of ['MacIntel', 'iPhone', 'iPad', 'iPod touch']) expect(isApplePlatform(p)).toBe(true);
    for (const p of ['Win32', 'Linux x86_64', '']) expect(isApplePlatform(p)).toBe(false);
  });

  it('opens the search with the platform shortcut', () => {
    const seen: KeyboardEvent[] = [];
    const onKey = (e: KeyboardEvent) => seen.push(e);
    window.addEventListener('keydown', onKey);
    vi.spyOn(navigator, 'platform', 'get').mockReturnValue('MacIntel');
    openGlobalSearch();
    vi.spyOn(navigator, 'platform', 'get').mockReturnValue('Win32');
    openGlobalSearch();
    window.removeEventListener('keydown', onKey);
    expect(seen.map((e) => [e.key, e.metaKey, e.ctrlKey])).toEqual([
      ['k', true, false],
      ['k', false, true],
    ]);
  });

  it('knows whether it runs inside the desktop shell', () => {
    function Probe() {
      const { isDesktop, platform } = useDesktopShell();
      return <span data-testid="shell">{`${isDesktop}/${platform}`}</span>;
    }
    render(<Probe />);
    expect(screen.getByTestId('shell').textContent).toBe('false/web');
    cleanup();
    window.__MORVID__ = { kind: 'gtk', invoke: async () => null, listen: async () => () => undefined };
    render(<Probe />);
    expect(screen.getByTestId('shell').textContent).toBe('true/desktop');
  });

  it('keeps texts in Arabic by default', () => {
    expect(i18n.language).toBe('ar');
  });
});
