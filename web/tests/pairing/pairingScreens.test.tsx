// @vitest-environment jsdom
// The pairing screens against a scripted shell and hub: the join flow's checks before any native
// call, the folded PIN, a hub's refusal shown under the right field, Cancel and leaving the screen
// aborting the handshake, the pasted link, the repair search; the approval card (approve, failed
// and lapsed approval, deny, countdown, non-administrators, the lock screen); the QR display's
// refreshed notice and the self-test card.
import { act, cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { ExpiryCountdown } from '../../src/components/pairing/ExpiryCountdown';
import { JoinClinicFlow } from '../../src/components/pairing/JoinClinicFlow';
import { LanDiscoveryTest } from '../../src/components/pairing/LanDiscoveryTest';
import { ApproveGateCard, PairingApprovalDialog } from '../../src/components/pairing/PairingApprovalDialog';
import { PairingArea, QRPairingDisplay } from '../../src/components/pairing/QRPairingDisplay';
import { i18n, initI18n } from '../../src/i18n';
import { CurrentRoleProvider } from '../../src/lib/currentRole';
import type { MorvidBridge } from '../../src/lib/desktop';
import type { HubRecord } from '../../src/lib/pairing/joinForm';
import { setNumberingSystem } from '../../src/lib/preferences/numberingSystem';

const lock = vi.hoisted(() => ({ locked: false }));
vi.mock('../../src/components/session/SessionLockGate', () => ({ isSessionLocked: () => lock.locked }));

type Answer = unknown | ((args: Record<string, unknown>) => unknown);

function installShell(answers: Record<string, Answer> = {}) {
  const calls: { cmd: string; args: Record<string, unknown> }[] = [];
  const defaults: Record<string, Answer> = {
    get_hostname: 'front-desk',
    browse_all_hubs_parallel: [],
    pairing_start_join: { session_token: 'tok', msg_a_hex: 'aa' },
    device_public_key: 'pk',
    pairing_derive_session: null,
    pairing_session_proof: { proof: 'pf' },
    pairing_decrypt_key: { certificate: 'c', db_password: 'clinic-pw' },
  };
  const bridge: MorvidBridge = {
    kind: 'bridge',
    invoke: vi.fn(async (cmd: string, args?: Record<string, unknown>) => {
      calls.push({ cmd, args: args ?? {} });
      const answer = cmd in answers ? answers[cmd] : defaults[cmd];
      const value = typeof answer === 'function' ? await (answer as (a: Record<string, unknown>) => unknown)(args ?? {}) : answer;
      if (value instanceof Error) throw value.message;
      return value ?? null;
    }),
    listen: vi.fn(async () => () => undefined),
  };
  window.__MORVID__ = bridge;
  return calls;
}

type HubReply = { status: number; body: unknown } | 'hang';

/** A scripted hub on fetch; every request's signal is kept. */
function installHub(routes: { start?: HubReply; prove?: HubReply; status?: HubReply; confirm?: HubReply } = {}) {
  const signals: AbortSignal[] = [];
  const paths: string[] = [];
  vi.stubGlobal(
    'fetch',
    vi.fn((url: string, init?: RequestInit) => {
      const path = new URL(url).pathname;
      paths.push(path);
      if (init?.signal) signals.push(init.signal);
      const reply =
        path === '/pair/start'
          ? (routes.start ?? { status: 200, body: { session_id: 's1', msg_b: 'bb' } })
          : path === '/pair/prove'
            ? (routes.prove ?? { status: 200, body: { proven: true } })
            : path === '/pair/status'
              ? (routes.status ?? { status: 200, body: { approved: true } })
              : (routes.confirm ?? { status: 200, body: { encrypted_key: 'ek' } });
      if (reply === 'hang') {
        return new Promise((_resolve, reject) =>
          init?.signal?.addEventListener('abort', () => reject(new DOMException('aborted', 'AbortError'))),
        );
      }
      return Promise.resolve(new Response(JSON.stringify(reply.body), { status: reply.status }));
    }),
  );
  return { signals, paths };
}

const HUB: HubRecord = { clinic_id: 'mv-AAAA-BBBB-CCCC', port: 4242, hostname: 'reception', stale: false, device_id: 'hub-1', ip: '10.0.0.2' };

const type = (testId: string, value: string) => fireEvent.change(screen.getByTestId(testId), { target: { value } });

beforeAll(() => {
  initI18n();
});

beforeEach(() => {
  vi.spyOn(console, 'info').mockImplementation(() => undefined);
  void i18n.changeLanguage('en');
  lock.locked = false;
});

afterEach(() => {
  cleanup();
  vi.useRealTimers();
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
  delete window.__MORVID__;
  localStorage.clear();
});

describe('JoinClinicFlow', () => {
  it('refuses a short device password before looking at anything else, with no native call', async () => {
    const calls = installShell();
    render(<JoinClinicFlow preselectedHub={HUB} onJoinComplete={() => undefined} />);
    type('join-unlock', 'abc-def ');
    fireEvent.click(screen.getByTestId('join-submit'));
    expect(await screen.findByTestId('join-error-unlock')).toHaveProperty('textContent', i18n.t('db.passwordHint'));
    expect(calls.map((c) => c.cmd)).toEqual(['get_hostname']);
  });

  it('folds Arabic-Indic digits as typed and sends them as ASCII, then hands over the result', async () => {
    const calls = installShell();
    installHub();
    const done = vi.fn();
    render(<JoinClinicFlow preselectedHub={HUB} onJoinComplete={done} />);
    await waitFor(() => expect((screen.getByTestId('join-device-name') as HTMLInputElement).value).toBe('front-desk'));
    type('join-unlock', 'device-pass');
    type('join-pin', '٠١٢٣٤٥');
    expect((screen.getByTestId('join-pin') as HTMLInputElement).value).toBe('012345');
    fireEvent.click(screen.getByTestId('join-submit'));
    await waitFor(() => expect(done).toHaveBeenCalled(), { timeout: 5000 });
    expect(calls.find((c) => c.cmd === 'pairing_start_join')?.args).toEqual({ pin: '012345' });
    expect(done).toHaveBeenCalledWith({
      dbPassword: 'clinic-pw',
      deviceUnlockSecret: 'device-pass',
      clinicId: 'mv-AAAA-BBBB-CCCC',
      deviceName: 'front-desk',
      hostIp: '10.0.0.2',
      hostPort: '4242',
      hostDeviceId: 'hub-1',
    });
  });

  it.each([
    [403, 'join-error-general', 'pairing.error.clinicIdentityMismatch'],
    [429, 'join-error-general', 'pairing.error.unreachable'],
  ])('a start answered %d shows %s', async (status, testId, key) => {
    installShell();
    installHub({ start: { status, body: { error: 'no' } } });
    render(<JoinClinicFlow preselectedHub={HUB} onJoinComplete={() => undefined} />);
    type('join-unlock', 'device-pass');
    type('join-pin', '123456');
    fireEvent.click(screen.getByTestId('join-submit'));
    expect((await screen.findByTestId(testId)).textContent).toBe(i18n.t(key));
    // The form keeps what was typed.
    expect((screen.getByTestId('join-pin') as HTMLInputElement).value).toBe('123456');
  });

  it('a wrong PIN is told under the PIN field as soon as the hub refuses the proof, without waiting for the host', async () => {
    installShell();
    const hub = installHub({ prove: { status: 403, body: { error: 'pin mismatch' } } });
    render(<JoinClinicFlow preselectedHub={HUB} onJoinComplete={() => undefined} />);
    type('join-unlock', 'device-pass');
    type('join-pin', '123456');
    fireEvent.click(screen.getByTestId('join-submit'));
    expect((await screen.findByTestId('join-error-pin')).textContent).toBe(i18n.t('pairing.error.pinMismatch'));
    expect(hub.paths).toEqual(['/pair/start', '/pair/prove']);
  });

  it('Cancel while polling returns to the form with every field kept and no error', async () => {
    installShell();
    const hub = installHub({ status: 'hang' });
    render(<JoinClinicFlow preselectedHub={HUB} onJoinComplete={() => undefined} />);
    type('join-unlock', 'device-pass');
    type('join-pin', '123456');
    fireEvent.click(screen.getByTestId('join-submit'));
    await screen.findByTestId('join-connecting');
    await waitFor(() => expect(hub.paths).toContain('/pair/status'), { timeout: 5000 });
    fireEvent.click(screen.getByTestId('join-cancel'));
    await screen.findByTestId('join-idle');
    expect(hub.signals.every((s) => s.aborted)).toBe(true);
    expect(screen.queryByRole('alert')).toBeNull();
    expect((screen.getByTestId('join-unlock') as HTMLInputElement).value).toBe('device-pass');
  });

  it('leaving the screen aborts a running handshake', async () => {
    installShell();
    const hub = installHub({ start: 'hang' });
    const view = render(<JoinClinicFlow preselectedHub={HUB} onJoinComplete={() => undefined} />);
    type('join-unlock', 'device-pass');
    type('join-pin', '123456');
    fireEvent.click(screen.getByTestId('join-submit'));
    await waitFor(() => expect(hub.signals).toHaveLength(1));
    view.unmount();
    expect(hub.signals[0]?.aborted).toBe(true);
  });

  it('a search that finds nothing fails; a pasted link fills the manual fields and a bad port is refused', async () => {
    const calls = installShell({ browse_all_hubs_parallel: [{ ...HUB, stale: true }] });
    render(<JoinClinicFlow onJoinComplete={() => undefined} />);
    await screen.findByTestId('join-failed');
    fireEvent.click(screen.getByTestId('join-manual'));
    type('join-link', 'morvid://pair?ip=10.0.0.7&pin=%20654321%20&clinicId=mv-X');
    expect((screen.getByTestId('join-ip') as HTMLInputElement).value).toBe('10.0.0.7');
    expect((screen.getByTestId('join-port') as HTMLInputElement).value).toBe('4242');
    expect((screen.getByTestId('join-clinic-id') as HTMLInputElement).value).toBe('mv-X');
    type('join-link', 'no url here');
    expect((screen.getByTestId('join-ip') as HTMLInputElement).value).toBe('10.0.0.7');
    type('join-unlock', 'device-pass');
    type('join-port', '65536');
    fireEvent.click(screen.getByTestId('join-manual-submit'));
    expect((await screen.findByTestId('join-error-port')).textContent).toBe(i18n.t('pairing.error.invalidPort'));
    expect(calls.some((c) => c.cmd === 'pairing_start_join')).toBe(false);
  });

  it("repair searches only this clinic's other hubs and asks no device password", async () => {
    installShell({
      browse_all_hubs_parallel: [
        { ...HUB, clinic_id: 'mv-OTHR-OTHR-OTHR', device_id: 'x' },
        { ...HUB, clinic_id: 'clinic-001', device_id: 'own-hub', hostname: '10.1.1.1' },
      ],
    });
    render(<JoinClinicFlow mode="repair" onJoinComplete={() => undefined} />);
    expect((await screen.findByTestId('join-found')).textContent).toContain(i18n.t('discovery.status.foundGeneric'));
    expect(screen.queryByTestId('join-unlock')).toBeNull();
  });

  it('outside the desktop shell a submission ends with the unreachable line', async () => {
    render(<JoinClinicFlow preselectedHub={HUB} onJoinComplete={() => undefined} />);
    type('join-unlock', 'device-pass');
    type('join-pin', '123456');
    fireEvent.click(screen.getByTestId('join-submit'));
    expect((await screen.findByTestId('join-error-general')).textContent).toBe(i18n.t('pairing.error.unreachable'));
  });
});

const REQUEST = { session_id: 'a'.repeat(32), device_name: 'جهاز الاستقبال', device_id: 'dev-42' };

describe('ApproveGateCard', () => {
  it('approves and closes, leaving the roster to the device once it has joined', async () => {
    const calls = installShell({ pairing_approve: null });
    const dismiss = vi.fn();
    render(<ApproveGateCard request={REQUEST} onDismiss={dismiss} />);
    expect(screen.getByTestId('approve-device-id').textContent).toBe('dev-42');
    fireEvent.click(screen.getByTestId('pairing-approve'));
    await waitFor(() => expect(dismiss).toHaveBeenCalledTimes(1));
    expect(calls.filter((c) => c.cmd.startsWith('pairing_'))).toEqual([{ cmd: 'pairing_approve', args: { sessionId: REQUEST.session_id } }]);
    expect(console.info).toHaveBeenCalledWith('[Morvid]', { context: 'approve-gate', action: 'approved', deviceId: 'dev-42' });
  });

  it('a failed approval shows its line and both buttons work again', async () => {
    installShell({ pairing_approve: new Error('pairing not ready') });
    const dismiss = vi.fn();
    render(<ApproveGateCard request={REQUEST} onDismiss={dismiss} />);
    fireEvent.click(screen.getByTestId('pairing-approve'));
    expect((await screen.findByTestId('approve-error')).textContent).toBe(i18n.t('pairing.approve.failed'));
    expect((screen.getByTestId('pairing-approve') as HTMLButtonElement).disabled).toBe(false);
    expect((screen.getByTestId('pairing-deny') as HTMLButtonElement).disabled).toBe(false);
    expect(dismiss).not.toHaveBeenCalled();
  });

  it('an approval refused because the session lapsed shows the expiry line and closes', async () => {
    installShell({ pairing_approve: new Error('session expired or already denied') });
    const dismiss = vi.fn();
    render(<ApproveGateCard request={REQUEST} onDismiss={dismiss} />);
    fireEvent.click(screen.getByTestId('pairing-approve'));
    expect((await screen.findByTestId('approve-timed-out')).textContent).toBe(i18n.t('pairing.approve.autoDenied'));
    await waitFor(() => expect(dismiss).toHaveBeenCalledTimes(1), { timeout: 4000 });
  });

  it('Deny sends one denial and closes even when it fails', async () => {
    const calls = installShell({ pairing_deny: new Error('session gone') });
    const dismiss = vi.fn();
    render(<ApproveGateCard request={REQUEST} onDismiss={dismiss} />);
    fireEvent.click(screen.getByTestId('pairing-deny'));
    fireEvent.click(screen.getByTestId('pairing-deny'));
    await waitFor(() => expect(dismiss).toHaveBeenCalledTimes(1));
    expect(calls.filter((c) => c.cmd === 'pairing_deny')).toHaveLength(1);
    expect(screen.queryByTestId('approve-timed-out')).toBeNull();
  });

  it('a staff member who is not an administrator cannot approve', () => {
    installShell();
    render(
      <CurrentRoleProvider value={{ role: 'receptionist', isAdmin: false, isBootstrap: false }}>
        <ApproveGateCard request={REQUEST} onDismiss={() => undefined} />
      </CurrentRoleProvider>,
    );
    expect((screen.getByTestId('pairing-approve') as HTMLButtonElement).disabled).toBe(true);
    expect(screen.getByTestId('approve-admin-required')).toBeTruthy();
  });

  it('the countdown denies once by itself and says so', async () => {
    vi.useFakeTimers({ shouldAdvanceTime: false });
    let finishDeny: () => void = () => undefined;
    const calls = installShell({ pairing_deny: () => new Promise<void>((r) => (finishDeny = r)) });
    const dismiss = vi.fn();
    render(<ApproveGateCard request={REQUEST} onDismiss={dismiss} />);
    await act(async () => vi.advanceTimersByTime(60_250));
    expect(screen.getByTestId('approve-timed-out').textContent).toBe(i18n.t('pairing.approve.autoDenied'));
    expect(screen.queryByTestId('expiry-countdown')).toBeNull();
    await act(async () => finishDeny());
    expect(calls.filter((c) => c.cmd === 'pairing_deny')).toHaveLength(1);
    expect(dismiss).toHaveBeenCalledTimes(1);
  });
});

describe('PairingApprovalDialog', () => {
  it('waits under the lock screen and ignores Escape', async () => {
    installShell();
    lock.locked = true;
    render(<PairingApprovalDialog request={REQUEST} onDismiss={() => undefined} />);
    await new Promise((r) => setTimeout(r, 700));
    expect(screen.queryByTestId('pairing-approval-dialog')).toBeNull();
    lock.locked = false;
    await screen.findByTestId('pairing-approval-dialog', undefined, { timeout: 2000 });
    fireEvent.keyDown(document.activeElement ?? document.body, { key: 'Escape' });
    expect(screen.getByTestId('pairing-approval-dialog')).toBeTruthy();
  });
});

describe('ExpiryCountdown', () => {
  it('counts in the user digits and fires exactly once', async () => {
    vi.useFakeTimers({ shouldAdvanceTime: false });
    await i18n.changeLanguage('ar');
    setNumberingSystem('arab');
    const expire = vi.fn();
    render(<ExpiryCountdown onExpire={expire} timeoutMs={3000} />);
    expect(screen.getByTestId('expiry-countdown-caption').textContent).toBe('سيُرفض الطلب تلقائيًا خلال ٣ ثانية');
    await act(async () => vi.advanceTimersByTime(1250));
    expect(screen.getByRole('progressbar').getAttribute('aria-valuenow')).toBe('2');
    await act(async () => vi.advanceTimersByTime(5000));
    expect(expire).toHaveBeenCalledTimes(1);
    setNumberingSystem('latn');
  });
});

describe('pairing area', () => {
  const shown = { inDesktopShell: true, isRunning: true, ip: '192.168.1.20', port: 4242, clinicId: 'mv-AAAA-BBBB-CCCC' };
  it.each([
    [{ ...shown, pin: '123456' }, 'qr-pairing-display'],
    [{ ...shown, pin: null }, 'host-address-card'],
    [{ ...shown, pin: '123456', ip: '127.0.0.1' }, null],
    [{ ...shown, pin: '123456', ip: '169.254.1.1' }, null],
    [{ ...shown, pin: '123456', port: 0 }, null],
    [{ ...shown, pin: '123456', isRunning: false }, null],
  ])('%j shows %s', (props, testId) => {
    render(<PairingArea {...props} />);
    for (const id of ['qr-pairing-display', 'host-address-card']) expect(Boolean(screen.queryByTestId(id))).toBe(id === testId);
  });

  it('announces a new PIN (not the first) and puts it in the link', async () => {
    const view = render(<QRPairingDisplay pin="111111" localIp="192.168.1.20" port={4242} clinicId="mv-AAAA-BBBB-CCCC" />);
    expect(screen.getByTestId('pin-refreshed').textContent).toBe('');
    view.rerender(<QRPairingDisplay pin="222222" localIp="192.168.1.20" port={4242} clinicId="mv-AAAA-BBBB-CCCC" />);
    expect(screen.getByTestId('pin-refreshed').textContent).toBe(i18n.t('qrPairing.pinJustRotated'));
    expect(screen.getByTestId('pairing-qr').getAttribute('data-qr-text')).toBe(
      'morvid://pair?ip=192.168.1.20&port=4242&pin=222222&clinicId=mv-AAAA-BBBB-CCCC',
    );
    expect(screen.getByTestId('pairing-pin').textContent).toBe('222222');
  });
});

describe('LanDiscoveryTest', () => {
  it('ignores a second press while running, then shows the isolation remedies', async () => {
    let answer: (v: unknown) => void = () => undefined;
    const calls = installShell({ run_lan_discovery_test: () => new Promise((r) => (answer = r)) });
    render(<LanDiscoveryTest clinicId="mv-AAAA-BBBB-CCCC" />);
    fireEvent.click(screen.getByTestId('lan-discovery-run'));
    fireEvent.click(screen.getByTestId('lan-discovery-run'));
    await act(async () => answer({ ok: false, peers: [{ ...HUB, hostname: 'mac.local' }], heard_clinic_announce: true, port_reachable: false }));
    expect(calls.filter((c) => c.cmd === 'run_lan_discovery_test')).toEqual([
      { cmd: 'run_lan_discovery_test', args: { clinicId: 'mv-AAAA-BBBB-CCCC' } },
    ]);
    expect(screen.getByTestId('lan-discovery-hotspot').textContent).toBe(i18n.t('discovery.isolation.option2MacNote'));
  });

  it('a failed test reports that nothing was heard', async () => {
    installShell({ run_lan_discovery_test: new Error('browse failed') });
    render(<LanDiscoveryTest />);
    fireEvent.click(screen.getByTestId('lan-discovery-run'));
    expect((await screen.findByTestId('lan-discovery-wrong-network')).textContent).toContain(i18n.t('discovery.isolation.bodyNothingHeard'));
  });
});
