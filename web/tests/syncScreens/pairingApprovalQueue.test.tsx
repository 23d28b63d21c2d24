// @vitest-environment jsdom
// The host's pairing requests: a flood cannot pile cards on the host (beyond a few waiting ones each
// request is denied at once), and a card's countdown runs from the request's arrival, so one that
// waited behind another shows only the time it has left.
import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { PairingApprovalDialog } from '../../src/components/pairing/PairingApprovalDialog';
import { PAIRING_QUEUE_LIMIT, usePairingRequests } from '../../src/components/pairing/pairingQueue';
import { i18n, initI18n } from '../../src/i18n';
import type { MorvidBridge } from '../../src/lib/desktop';

vi.mock('../../src/components/session/SessionLockGate', () => ({ isSessionLocked: () => false }));

let deliver: (payload: unknown) => void = () => undefined;
let calls: { cmd: string; args: Record<string, unknown> }[] = [];

function installShell(): void {
  calls = [];
  const bridge: MorvidBridge = {
    kind: 'bridge',
    invoke: vi.fn(async (cmd: string, args?: Record<string, unknown>) => {
      calls.push({ cmd, args: args ?? {} });
      return null;
    }),
    listen: vi.fn(async (event: string, handler: (e: { payload: unknown }) => void) => {
      if (event === 'pairing-request') deliver = (payload) => handler({ payload });
      return () => undefined;
    }) as never,
  };
  window.__MORVID__ = bridge;
}

/** The layout's part: the queue and the card of its first request. */
function Host() {
  const [waiting, dismiss] = usePairingRequests();
  return (
    <PairingApprovalDialog key={waiting?.request.session_id ?? 'none'} request={waiting?.request ?? null} receivedAt={waiting?.receivedAt} onDismiss={dismiss} />
  );
}

const request = (n: number) => ({ session_id: String(n).padStart(32, '0'), device_name: `device ${n}`, device_id: `dev-${n}` });
const denied = () => calls.filter((c) => c.cmd === 'pairing_deny').map((c) => c.args.sessionId);
const shownSession = () => screen.queryByTestId('approve-gate-card')?.getAttribute('data-session-id') ?? null;

beforeAll(() => initI18n());
beforeEach(() => {
  vi.spyOn(console, 'info').mockImplementation(() => undefined);
  void i18n.changeLanguage('en');
  installShell();
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
  vi.restoreAllMocks();
  delete window.__MORVID__;
});

describe('the pairing approval queue', () => {
  it('a flood of requests: a few wait, one card at a time, every other one is denied at once', async () => {
    render(<Host />);
    await act(async () => undefined);
    await act(async () => {
      for (let n = 1; n <= 20; n++) deliver(request(n));
      deliver(request(1)); // a repeat of a waiting one adds nothing and is not denied
    });
    expect(screen.getAllByTestId('approve-gate-card')).toHaveLength(1);
    expect(denied()).toEqual(Array.from({ length: 20 - PAIRING_QUEUE_LIMIT }, (_, i) => request(PAIRING_QUEUE_LIMIT + 1 + i).session_id));
    const cards: (string | null)[] = [];
    for (let i = 0; i < PAIRING_QUEUE_LIMIT + 1 && shownSession(); i++) {
      cards.push(shownSession());
      await act(async () => fireEvent.click(screen.getByTestId('pairing-deny')));
    }
    expect(cards).toEqual(Array.from({ length: PAIRING_QUEUE_LIMIT }, (_, i) => request(i + 1).session_id));
    expect(shownSession()).toBeNull();
  });

  it('a request that waited behind another counts down from its arrival', async () => {
    vi.useFakeTimers({ shouldAdvanceTime: false });
    render(<Host />);
    await act(async () => undefined);
    await act(async () => deliver(request(1)));
    await act(async () => vi.advanceTimersByTime(10_000));
    await act(async () => deliver(request(2)));
    await act(async () => vi.advanceTimersByTime(20_000));
    await act(async () => fireEvent.click(screen.getByTestId('pairing-deny')));
    await act(async () => vi.advanceTimersByTime(250));
    expect(shownSession()).toBe(request(2).session_id);
    // It arrived 20 s ago: 40 s are left, not 60.
    expect(screen.getByRole('progressbar').getAttribute('aria-valuenow')).toBe('40');
    await act(async () => vi.advanceTimersByTime(40_000));
    expect(denied()).toEqual([request(1).session_id, request(2).session_id]);
    expect(shownSession()).toBeNull();
  });
});
