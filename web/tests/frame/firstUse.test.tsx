// @vitest-environment jsdom
// What a new user meets first: the page file's address starts at the dashboard, the join button's
// text without a clinic name, the tour's counter in the UI's language, the recovery key's print
// view (and its removal when the screen closes), one log line per multi-line console text, the
// privacy tab's claims, and the desktop tab's sync hub note.
import { act, cleanup, render, screen } from '@testing-library/react';
import type { TFunction } from 'i18next';
import { afterEach, beforeAll, describe, expect, it, vi } from 'vitest';
import { PAGE_FILE_PATH, startAtDashboard } from '../../src/App';
import { joinButtonText } from '../../src/components/boot/FirstLaunchFork';
import { RecoveryKeyScreen } from '../../src/components/recovery/RecoveryKeyScreen';
import { i18n, initI18n } from '../../src/i18n';
import { foldLines, formatLogArgument } from '../../src/lib/forwardConsoleToLog';
import { tourProgressText } from '../../src/lib/onboarding/tour';
import { setNumberingSystem } from '../../src/lib/preferences/numberingSystem';
import { readHubHostingState } from '../../src/pages/settings/hubHosting';
import { PrivacyTab } from '../../src/pages/settings/PrivacyTab';

beforeAll(() => {
  initI18n();
});

afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
  delete window.__MORVID__;
  localStorage.clear();
  window.history.replaceState(null, '', '/');
});

describe('start page', () => {
  it.each([
    [PAGE_FILE_PATH, '/'],
    ['/index.html?tab=x#top', '/?tab=x#top'],
    ['/settings?tab=backup', '/settings?tab=backup'],
    ['/', '/'],
  ])('%s is addressed as %s', (from, to) => {
    window.history.replaceState(null, '', from);
    startAtDashboard();
    expect(window.location.pathname + window.location.search + window.location.hash).toBe(to);
  });
});

describe('first-launch join button', () => {
  it.each([
    ['ar', '', 'انضمام'],
    ['ar', '   ', 'انضمام'],
    ['ar', 'reception-pc', 'الانضمام إلى reception-pc'],
    ['en', '', 'Join'],
    ['en', 'reception-pc', 'Join reception-pc'],
  ])('%s with clinic name %j reads %j', (language, name, text) => {
    expect(joinButtonText(i18n.getFixedT(language) as TFunction, name)).toBe(text);
  });
});

describe('tour counter', () => {
  it.each([
    ['ar', 'latn', '1 من 6'],
    ['ar', 'arab', '١ من ٦'],
    ['en', 'latn', '1 of 6'],
  ] as const)('%s with %s digits reads %j', (language, digits, text) => {
    setNumberingSystem(digits);
    expect(tourProgressText(language, 1, 6)).toBe(text);
  });

  it('names the search shortcut Ctrl+K in both languages', () => {
    expect(i18n.getFixedT('ar')('onboarding.step3Desc')).toContain('Ctrl+K');
    expect(i18n.getFixedT('en')('onboarding.step3Desc')).toContain('Ctrl+K');
  });
});

describe('recovery key print view', () => {
  it('prints the title, subtitle, label, key and product name, and leaves the page with the screen', async () => {
    vi.spyOn(window, 'requestAnimationFrame').mockImplementation((cb) => {
      cb(0);
      return 0;
    });
    window.print = vi.fn();
    const key = 'ABCD1234EFGH5678JKMN9PQR2STV3WXY';
    const view = render(<RecoveryKeyScreen recoveryKey={key} onConfirm={() => undefined} />);
    expect(screen.getByTestId('recovery-copy').querySelector('svg')).not.toBeNull();
    act(() => screen.getByTestId('recovery-print').click());
    const printed = document.getElementById('print-root')!;
    expect(printed.textContent).toContain('ABCD-1234-EFGH-5678-JKMN-9PQR-2STV-3WXY');
    for (const k of ['recovery.title', 'recovery.subtitle', 'recovery.keyLabel', 'app.title']) expect(printed.textContent).toContain(i18n.t(k));
    expect(printed.textContent).not.toContain(i18n.t('recovery.confirmSaved'));
    expect(window.print).toHaveBeenCalledTimes(1);
    view.unmount();
    await act(async () => new Promise((r) => setTimeout(r, 10)));
    expect(document.getElementById('print-root')).toBeNull();
  });
});

describe('console lines in the native log', () => {
  const storageNotice = [
    '-------------- RxDB Open Core RxStorage -------------------------------',
    'You are using the free Dexie.js based RxStorage implementation from RxDB',
    'While this is a great option, we want to let you know',
    '---------------------------------------------------------------------',
  ].join('\n');

  it.each([
    [storageNotice, 'RxDB Open Core RxStorage (3 more lines)'],
    ['first\n\n  second  \n', 'first (1 more line)'],
    ['\n---\n', ''],
    ['one line, kept  as is ', 'one line, kept  as is '],
  ])('%j is written as %j', (text, line) => {
    expect(formatLogArgument(text)).toBe(line);
    expect(foldLines(text)).not.toContain('\n');
  });
});

describe('privacy tab', () => {
  it('states only what the program does', () => {
    for (const language of ['ar', 'en']) {
      act(() => void i18n.changeLanguage(language));
      render(<PrivacyTab />);
      const text = screen.getByTestId('privacy-tab').textContent ?? '';
      cleanup();
      expect(text).not.toMatch(/90|server backups|hosting provider for|is sent to the error-reporting|الخادم لمدة/);
      if (language === 'en') {
        expect(text).toContain("the clinic's own computers");
        expect(text).toContain('AES-256');
        expect(text).toContain('local network only');
        expect(text).toContain('sends no error reports');
      }
    }
    act(() => void i18n.changeLanguage('ar'));
  });
});

describe('sync hub note of the desktop tab', () => {
  it.each([
    [null, 'stopped'],
    [{ running: false }, 'stopped'],
    [{ running: true }, 'running'],
  ])('hub status %j reads %s', async (status, state) => {
    const invoke = vi.fn(async () => status);
    window.__MORVID__ = { kind: 'gtk', invoke, listen: async () => () => undefined };
    expect(await readHubHostingState()).toBe(state);
    expect(invoke).toHaveBeenCalledWith('get_hub_status', {});
  });

  it('outside the shell there is no hub', async () => {
    expect(await readHubHostingState()).toBe('not-supported');
  });
});
