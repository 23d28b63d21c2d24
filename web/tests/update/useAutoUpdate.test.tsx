// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { CLOSED_DATABASE, DatabaseContext } from '../../src/lib/dbContext';
import type { ClinicDatabase } from '../../src/db';
import { initI18n } from '../../src/i18n';
import type { DownloadEvent, UpdateOffer } from '../../src/lib/desktop';
import type { GateResult } from '../../src/lib/backup/gate';
import {
  DISMISSED_VERSION_KEY,
  LAST_UPDATE_CHECK_KEY,
  useAutoUpdate,
  type AutoUpdate,
  type AutoUpdateDeps,
} from '../../src/lib/update/useAutoUpdate';

const HOUR = 3_600_000;
const NOW = 1_800_000_000_000;

function offer(version = '0.3.32'): UpdateOffer {
  return { rid: 1, available: true, currentVersion: '0.3.31', version, date: null, body: null };
}

function makeDeps(over: Partial<AutoUpdateDeps> = {}): AutoUpdateDeps & { calls: string[] } {
  const calls: string[] = [];
  return {
    calls,
    isDesktop: () => true,
    getVersion: async () => '0.3.31',
    check: vi.fn(async () => offer()),
    download: vi.fn(async (_o: UpdateOffer, on: (e: DownloadEvent) => void) => {
      on({ event: 'Started', data: { contentLength: 200 } });
      on({ event: 'Progress', data: { chunkLength: 50 } });
      on({ event: 'Progress', data: { chunkLength: 150 } });
      on({ event: 'Finished', data: {} });
    }),
    install: vi.fn(async () => {
      calls.push('install');
    }),
    restart: vi.fn(async () => {
      calls.push('restart');
    }),
    runBackupGate: vi.fn(async (): Promise<GateResult> => ({ allowed: true, reason: 'fresh', backupTimestamp: NOW })),
    enableDestination: vi.fn(),
    now: () => NOW,
    ...over,
  };
}

let flow: AutoUpdate;
let renders: { phase: string; progress: number | null }[] = [];
function Probe({ deps }: { deps: AutoUpdateDeps }) {
  flow = useAutoUpdate(deps);
  renders.push({ phase: flow.phase, progress: flow.progress });
  return <span data-testid="phase">{flow.phase}</span>;
}

async function mount(deps: AutoUpdateDeps) {
  const value = { ...CLOSED_DATABASE, db: {} as ClinicDatabase, isOpen: true };
  render(
    <DatabaseContext.Provider value={value}>
      <Probe deps={deps} />
    </DatabaseContext.Provider>,
  );
  await act(async () => {
    await new Promise((r) => setTimeout(r, 0));
  });
}

// Lets React render between download events, as it does in the shell.
async function tick(on: (e: DownloadEvent) => void, e: DownloadEvent) {
  on(e);
  await new Promise((r) => setTimeout(r, 10));
}

async function runOutsideAct(fn: () => Promise<void>) {
  const previous = (globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT;
  (globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = false;
  try {
    await fn();
    await new Promise((r) => setTimeout(r, 10));
  } finally {
    (globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = previous;
  }
}

beforeAll(async () => {
  await initI18n();
});
beforeEach(() => {
  renders = [];
  localStorage.clear();
  sessionStorage.clear();
});
afterEach(cleanup);

describe('useAutoUpdate check', () => {
  it('checks at most once per 24 hours and stores the time also when nothing is offered', async () => {
    localStorage.setItem(LAST_UPDATE_CHECK_KEY, String(NOW - 23 * HOUR));
    const early = makeDeps();
    await mount(early);
    expect(early.check).not.toHaveBeenCalled();
    expect(flow.currentVersion).toBe('0.3.31');
    cleanup();

    localStorage.setItem(LAST_UPDATE_CHECK_KEY, String(NOW - 25 * HOUR));
    const late = makeDeps({ check: vi.fn(async () => null) });
    await mount(late);
    expect(late.check).toHaveBeenCalledTimes(1);
    expect(localStorage.getItem(LAST_UPDATE_CHECK_KEY)).toBe(String(NOW));
    expect(flow.phase).toBe('idle');
  });

  it('a last check stored in the future counts as due', async () => {
    localStorage.setItem(LAST_UPDATE_CHECK_KEY, String(NOW + 400 * 24 * HOUR));
    const deps = makeDeps();
    await mount(deps);
    expect(deps.check).toHaveBeenCalledTimes(1);
    expect(localStorage.getItem(LAST_UPDATE_CHECK_KEY)).toBe(String(NOW));
    expect(flow.phase).toBe('available');
  });

  it('a failing check leaves the stored time, so the next start checks again', async () => {
    localStorage.setItem(LAST_UPDATE_CHECK_KEY, String(NOW - 30 * HOUR));
    const info = vi.spyOn(console, 'info').mockImplementation(() => undefined);
    await mount(makeDeps({ check: vi.fn(async () => Promise.reject('HTTP 500')) }));
    expect(localStorage.getItem(LAST_UPDATE_CHECK_KEY)).toBe(String(NOW - 30 * HOUR));
    expect(info).toHaveBeenCalledWith('[Morvid]', { context: 'useAutoUpdate', message: 'Update check failed', err: 'HTTP 500' });
    info.mockRestore();
  });

  it('a dismissed version is not offered again, a newer one is', async () => {
    await mount(makeDeps());
    expect(flow.phase).toBe('available');
    act(() => flow.dismiss());
    expect(flow.phase).toBe('idle');
    expect(localStorage.getItem(DISMISSED_VERSION_KEY)).toBe('0.3.32');
    cleanup();
    localStorage.removeItem(LAST_UPDATE_CHECK_KEY);
    await mount(makeDeps());
    expect(flow.phase).toBe('idle');
    cleanup();
    localStorage.removeItem(LAST_UPDATE_CHECK_KEY);
    await mount(makeDeps({ check: vi.fn(async () => offer('0.3.33')) }));
    expect(flow.phase).toBe('available');
  });

  it('does nothing outside the desktop shell', async () => {
    const deps = makeDeps({ isDesktop: () => false });
    await mount(deps);
    expect(deps.check).not.toHaveBeenCalled();
  });
});

describe('useAutoUpdate install', () => {
  it('downloads with progress, passes the gate, installs and restarts', async () => {
    sessionStorage.setItem('morvid:sessionStart', String(NOW - HOUR));
    const deps = makeDeps({
      download: vi.fn(async (_o: UpdateOffer, on: (e: DownloadEvent) => void) => {
        on({ event: 'Started', data: { contentLength: 200 } });
        await tick(on, { event: 'Progress', data: { chunkLength: 50 } });
        await tick(on, { event: 'Progress', data: { chunkLength: 150 } });
        await tick(on, { event: 'Finished', data: {} });
      }),
      runBackupGate: vi.fn(async (): Promise<GateResult> => {
        await new Promise((r) => setTimeout(r, 0));
        return { allowed: true, reason: 'fresh', backupTimestamp: NOW };
      }),
    });
    await mount(deps);
    await runOutsideAct(() => flow.downloadAndInstall());
    // Downloaded and verified: ready, waiting for "Restart to Update".
    expect(flow.phase).toBe('ready');
    expect(deps.runBackupGate).not.toHaveBeenCalled();
    expect(deps.calls).toEqual([]);
    await runOutsideAct(() => flow.downloadAndInstall());
    expect(deps.download).toHaveBeenCalledTimes(1);
    expect(deps.runBackupGate).toHaveBeenCalledWith(expect.anything(), { sessionStartTs: NOW - HOUR });
    expect(deps.calls).toEqual(['install', 'restart']);
    const progress = renders.filter((r) => r.phase === 'downloading').map((r) => r.progress);
    expect(progress).toEqual(expect.arrayContaining([25, 100]));
    const phases = renders.map((r) => r.phase).filter((p, i, all) => p !== all[i - 1]);
    expect(phases).toEqual(['idle', 'available', 'downloading', 'ready', 'backup-checking', 'installing']);
  });

  it('without contentLength the progress stays at 0 until Finished', async () => {
    const deps = makeDeps({
      download: vi.fn(async (_o: UpdateOffer, on: (e: DownloadEvent) => void) => {
        await tick(on, { event: 'Started', data: { contentLength: null } });
        await tick(on, { event: 'Progress', data: { chunkLength: 500 } });
        await tick(on, { event: 'Finished', data: {} });
      }),
    });
    await mount(deps);
    await runOutsideAct(() => flow.downloadAndInstall());
    const progress = [...new Set(renders.filter((r) => r.phase === 'downloading').map((r) => r.progress))];
    expect(progress).toEqual([0, 100]);
  });

  it('a refused gate shows backup-failed and never installs; cancel keeps the download ready', async () => {
    const deps = makeDeps({
      runBackupGate: vi.fn(async (): Promise<GateResult> => ({ allowed: false, reason: 'failed', error: new Error('backup.locked') })),
    });
    await mount(deps);
    await act(async () => flow.downloadAndInstall());
    await act(async () => flow.downloadAndInstall());
    expect(flow.phase).toBe('backup-failed');
    expect(flow.backupError?.message).toBe('backup.locked');
    expect(deps.install).not.toHaveBeenCalled();
    act(() => flow.cancelUpdate());
    // The download is kept: back to "Restart to Update", and going on does not download again.
    expect(flow.phase).toBe('ready');
    expect(flow.backupError).toBeNull();
    await act(async () => flow.downloadAndInstall());
    expect(flow.phase).toBe('backup-failed');
    expect(deps.download).toHaveBeenCalledTimes(1);
    expect(deps.runBackupGate).toHaveBeenCalledTimes(2);
  });

  it('cancelling a refused gate before any download returns to available', async () => {
    const deps = makeDeps({
      runBackupGate: vi.fn(async (): Promise<GateResult> => ({ allowed: false, reason: 'failed', error: new Error('backup.locked') })),
    });
    await mount(deps);
    await act(async () => flow.forceBackup());
    expect(flow.phase).toBe('backup-failed');
    act(() => flow.cancelUpdate());
    expect(flow.phase).toBe('available');
  });

  it('a failed download or install returns to available', async () => {
    const info = vi.spyOn(console, 'info').mockImplementation(() => undefined);
    const deps = makeDeps({ download: vi.fn(async () => Promise.reject("the update's signature does not verify")) });
    await mount(deps);
    await act(async () => flow.downloadAndInstall());
    expect(flow.phase).toBe('available');
    expect(flow.progress).toBeNull();
    expect(info).toHaveBeenCalledWith('[Morvid]', {
      context: 'useAutoUpdate',
      message: 'Download/install failed',
      err: "the update's signature does not verify",
    });
    cleanup();
    localStorage.removeItem(LAST_UPDATE_CHECK_KEY);
    const failing = makeDeps({ install: vi.fn(async () => Promise.reject('disk full')) });
    await mount(failing);
    await act(async () => flow.downloadAndInstall());
    await act(async () => flow.downloadAndInstall());
    expect(flow.phase).toBe('available');
    expect(failing.restart).not.toHaveBeenCalled();
    // The shell let the failed payload go: the next attempt downloads again.
    await act(async () => flow.downloadAndInstall());
    expect(failing.download).toHaveBeenCalledTimes(2);
    info.mockRestore();
  });

  it('a different folder is enabled, backed up to and then installs', async () => {
    const deps = makeDeps({
      runBackupGate: vi.fn(async (_db, options): Promise<GateResult> =>
        options.destinationOverride
          ? { allowed: true, reason: 'created', backupTimestamp: NOW }
          : { allowed: false, reason: 'failed', error: new Error('backup.gateBusy') },
      ),
    });
    await mount(deps);
    await act(async () => flow.downloadAndInstall());
    await act(async () => flow.downloadAndInstall());
    expect(flow.phase).toBe('backup-failed');
    await act(async () => flow.tryDifferentFolder('d2'));
    expect(deps.enableDestination).toHaveBeenCalledWith('d2');
    expect(deps.runBackupGate).toHaveBeenLastCalledWith(expect.anything(), { sessionStartTs: 0, destinationOverride: 'd2' });
    expect(deps.calls).toEqual(['install', 'restart']);
  });

  it('force backup returns to available when the gate allows', async () => {
    const deps = makeDeps();
    await mount(deps);
    await act(async () => flow.forceBackup());
    expect(flow.phase).toBe('available');
  });
});

describe('UpdateBanner', () => {
  it('renders nothing outside the desktop shell', async () => {
    const { UpdateBanner } = await import('../../src/components/update/UpdateBanner');
    delete window.__MORVID__;
    render(<UpdateBanner />);
    expect(screen.queryByTestId('update-banner')).toBeNull();
  });

  /** The banner inside a shell whose bridge offers 0.3.32; the bridge's calls, in order. */
  async function renderBannerInShell(): Promise<string[]> {
    const { UpdateBanner } = await import('../../src/components/update/UpdateBanner');
    const calls: string[] = [];
    window.__MORVID__ = {
      kind: 'bridge',
      invoke: async (cmd: string) => {
        calls.push(cmd);
        return cmd === 'plugin:updater|check' ? offer() : cmd === 'plugin:app|version' ? '0.3.31' : null;
      },
      listen: async () => () => undefined,
    };
    const value = { ...CLOSED_DATABASE, db: {} as ClinicDatabase, isOpen: true };
    render(
      <DatabaseContext.Provider value={value}>
        <UpdateBanner />
      </DatabaseContext.Provider>,
    );
    return calls;
  }

  it('shows the offer with its controls inside the shell', async () => {
    await renderBannerInShell();
    const banner = await screen.findByTestId('update-banner');
    expect(banner.getAttribute('data-phase')).toBe('available');
    expect(screen.getByTestId('update-download')).toBeTruthy();
    fireEvent.click(screen.getByTestId('update-dismiss'));
    expect(screen.queryByTestId('update-banner')).toBeNull();
    delete window.__MORVID__;
  });

  it('shows a downloaded update as ready to restart', async () => {
    const calls = await renderBannerInShell();
    fireEvent.click(await screen.findByTestId('update-download'));
    await screen.findByTestId('update-restart');
    expect(screen.getByTestId('update-banner').getAttribute('data-phase')).toBe('ready');
    expect(screen.getByTestId('update-banner').textContent).toContain('أعد التشغيل للتحديث');
    expect(calls).toContain('plugin:updater|download');
    expect(calls).not.toContain('plugin:updater|install');
    delete window.__MORVID__;
  });
});
