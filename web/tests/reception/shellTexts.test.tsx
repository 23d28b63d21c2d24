// @vitest-environment jsdom
// What the desktop program says about itself and the clinic it found: the found-clinic card and
// its join button name the computer (never the raw DNS-SD service name) and the clinic id, in the
// join flow and on the first-launch screen; inside the desktop program the first-run form does not
// say that a new clinic needs the desktop program.
import { render, screen, waitFor } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { FirstLaunchFork, HUB_SCAN_WAIT_MS } from '../../src/components/boot/FirstLaunchFork';
import { backupFacts } from '../../src/components/backup/backupDates';
import { destinationName } from '../../src/components/backup/DestinationsCard';
import { PasswordForm } from '../../src/components/boot/PasswordForm';
import { hubComputerName, JoinClinicFlow } from '../../src/components/pairing/JoinClinicFlow';
import { i18n } from '../../src/i18n';
import { DEFAULT_DESTINATION_LABEL } from '../../src/lib/backup/destinations';
import type { MorvidBridge } from '../../src/lib/desktop';
import type { HubRecord } from '../../src/lib/pairing/joinForm';
import { deadline, screenTestHooks } from './harness';

screenTestHooks('ar');

const SERVICE_NAMED: HubRecord = { clinic_id: 'mv-AAAA-BBBB-CCCC', port: 4242, hostname: 'morvid-hub._morvid._tcp.local.', stale: false, device_id: 'hub-1', ip: '10.0.0.2' };

function installShell(hubs: HubRecord[]) {
  const bridge: MorvidBridge = {
    kind: 'bridge',
    invoke: vi.fn(async (cmd: string) => (cmd === 'browse_all_hubs_parallel' ? hubs : cmd === 'get_hostname' ? 'front-desk' : null)),
    listen: vi.fn(async () => () => undefined),
  };
  window.__MORVID__ = bridge;
}

afterEach(() => {
  delete window.__MORVID__;
});

describe('the clinic found', () => {
  it.each([
    ['morvid-hub._morvid._tcp.local.', ''],
    ['reception-pc.local.', 'reception-pc'],
    ['reception-pc.local', 'reception-pc'],
    ['reception', 'reception'],
    ['10.0.0.2', ''],
  ])('host name %j names the computer %j', (hostname, name) => expect(hubComputerName({ hostname })).toBe(name));

  it('the join flow card names the computer and the clinic, never the service name', async () => {
    installShell([{ ...SERVICE_NAMED, hostname: 'reception-pc.local.' }]);
    render(<JoinClinicFlow onJoinComplete={() => undefined} />);
    const found = await screen.findByTestId('join-found', {}, deadline);
    expect(screen.getByTestId('join-hub-computer').textContent).toBe('reception-pc');
    expect(screen.getByTestId('join-hub-clinic').textContent).toBe('mv-AAAA-BBBB-CCCC');
    expect(found.textContent).toContain('reception-pc');
    expect(found.textContent).not.toContain('.local');
  });

  it('a hub known only by its service name: the generic text and the clinic id', async () => {
    installShell([SERVICE_NAMED]);
    render(<JoinClinicFlow onJoinComplete={() => undefined} />);
    const found = await screen.findByTestId('join-found', {}, deadline);
    expect(found.textContent).toContain(i18n.t('discovery.status.foundGeneric'));
    expect(found.textContent).not.toContain('_tcp');
    expect(screen.getByTestId('join-hub-clinic').textContent).toBe('mv-AAAA-BBBB-CCCC');
  });

  it('the first-launch card and its button name the computer and the clinic', async () => {
    installShell([{ ...SERVICE_NAMED, hostname: 'reception-pc.local.' }]);
    render(<FirstLaunchFork onChooseNew={() => undefined} onChooseJoin={() => undefined} />);
    const join = await screen.findByTestId('fork-join-found', {}, deadline);
    expect(join.textContent).toBe(i18n.t('pairing.firstLaunch.joinCta', { clinicName: 'reception-pc' }));
    expect(screen.getByTestId('fork-found-clinic').textContent).toBe('mv-AAAA-BBBB-CCCC');
  });

  it('a browse answering after the scan gave up still shows the clinic found', async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    try {
      let answer: (hubs: HubRecord[]) => void = () => undefined;
      window.__MORVID__ = {
        kind: 'bridge',
        invoke: vi.fn((cmd: string) => (cmd === 'browse_all_hubs_parallel' ? new Promise((r) => (answer = r)) : Promise.resolve(cmd === 'get_hostname' ? 'front-desk' : null))),
        listen: vi.fn(async () => () => undefined),
      } as MorvidBridge;
      render(<FirstLaunchFork onChooseNew={() => undefined} onChooseJoin={() => undefined} />);
      await vi.advanceTimersByTimeAsync(HUB_SCAN_WAIT_MS + 100);
      await screen.findByTestId('first-launch-none', {}, deadline);
      answer([{ ...SERVICE_NAMED, hostname: 'reception-pc.local.' }]);
      await screen.findByTestId('first-launch-one', {}, deadline);
      expect(screen.getByTestId('fork-found-clinic').textContent).toBe('mv-AAAA-BBBB-CCCC');
    } finally {
      vi.useRealTimers();
    }
  });

  it('a first-launch hub known only by its service name: "join a clinic"', async () => {
    installShell([SERVICE_NAMED]);
    render(<FirstLaunchFork onChooseNew={() => undefined} onChooseJoin={() => undefined} />);
    await waitFor(() => expect(screen.getByTestId('fork-join-found').textContent).toBe(i18n.t('pairing.joinCta')), deadline);
    expect(document.body.textContent).not.toContain('_tcp');
  });
});

describe('first run', () => {
  const form = () => <PasswordForm firstRun deviceMode={false} busy={false} error={null} showRecoveryLink={false} onSubmit={() => undefined} onUseRecoveryKey={() => undefined} />;
  it('inside the desktop program: no "needs the desktop app" note', () => {
    installShell([]);
    render(form());
    expect(screen.getByTestId('first-run-form').textContent).not.toContain(i18n.t('db.desktopNote'));
  });
  it('in a browser the note stays', () => {
    render(form());
    expect(screen.getByTestId('first-run-form').textContent).toContain(i18n.t('db.desktopNote'));
  });
});

describe('backup texts in the chosen language', () => {
  const entry = (from: number, to: number) => ({ migrationContext: { fromSchemaVersion: from, toSchemaVersion: to }, sizeBytes: 3 * 1_048_576 });
  it.each([
    ['ar', 'ar-SY-u-nu-latn', entry(11, 11), '3.0 ميغابايت'],
    ['en', 'en-u-nu-latn', entry(11, 11), '3.0 MB'],
    ['en', 'en-u-nu-latn', entry(10, 11), 'database version 10 to 11 · 3.0 MB'],
  ])('%s: %j', async (language, locale, facts, text) => {
    await i18n.changeLanguage(language);
    try {
      const shown = backupFacts(i18n.t.bind(i18n) as never, facts, locale);
      expect(shown.replace(/\u066B/g, '.')).toBe(text.replace('ميغابايت', i18n.t('units.megabytes')));
      expect(shown).not.toContain('→');
    } finally {
      await i18n.changeLanguage('ar');
    }
  });

  it('the default destination is named in the UI language', async () => {
    expect(destinationName(i18n.t.bind(i18n) as never, DEFAULT_DESTINATION_LABEL)).toBe(i18n.t('backup.defaultDestinationName'));
    expect(destinationName(i18n.t.bind(i18n) as never, DEFAULT_DESTINATION_LABEL)).not.toMatch(/[A-Za-z]/);
    expect(destinationName(i18n.t.bind(i18n) as never, 'USB')).toBe('USB');
  });
});
