// The join form's rules without a screen: the PIN and link readers, the pairing link, the usable
// hub address, the submission checks in their order, the failure-to-error map, hub selection, and
// the handshake against a scripted hub (statuses, polls, abort), plus the self-test verdicts.
import { afterEach, describe, expect, it, vi } from 'vitest';
import { discoveryVerdict, offerHotspotAfter } from '../../src/components/pairing/LanDiscoveryTest';
import { remainingSeconds } from '../../src/components/pairing/ExpiryCountdown';
import { isExpiredSessionError } from '../../src/components/pairing/PairingApprovalDialog';
import {
  isAbortError,
  runPairingHandshake,
  STATUS_POLL_LIMIT,
  type HandshakeDeps,
  type PairingFailureType,
} from '../../src/lib/pairing/handshake';
import {
  checkSubmission,
  entryPort,
  hubDisplayName,
  PAIRING_ERRORS,
  pickHub,
  type HubRecord,
  type SubmissionFields,
} from '../../src/lib/pairing/joinForm';
import { buildPairingLink, isUsableLanAddress, normalizePairingPin, parsePairingLink } from '../../src/lib/pairing/pairingLink';

afterEach(() => vi.restoreAllMocks());

describe('normalizePairingPin', () => {
  it.each([
    ['123456', '123456'],
    ['  012345\t', '012345'],
    ['١٢٣٤٥٦', '123456'],
    [' ٠٠٩٨٧٦ ', '009876'],
    ['12345', null],
    ['1234567', null],
    ['123 456', null],
    ['12a456', null],
    ['۱۲۳۴۵۶', null], // Persian digits are not folded
    ['', null],
  ])('%j gives %j', (text, pin) => expect(normalizePairingPin(text)).toBe(pin));
});

describe('parsePairingLink', () => {
  const full = { ip: '192.168.1.20', port: '4242', pin: '123456', clinicId: 'mv-ABCD-EFGH-JKMN' };
  it.each([
    ['morvid://pair?ip=192.168.1.20&port=4242&pin=123456&clinicId=mv-ABCD-EFGH-JKMN', full],
    ['https://example.test/pair?ip=192.168.1.20&port=4242&pin=123456&clinicId=mv-ABCD-EFGH-JKMN', full],
    ['morvid://pair?ip=10.0.0.5&pin=654321&clinicId=c', { ip: '10.0.0.5', pin: '654321', clinicId: 'c' }],
    ['morvid://pair?ip=host%20name&clinicId=a%2Fb+c', { ip: 'host name', clinicId: 'a/b c' }],
    ['morvid://pair?pin=%20123456%20', { pin: ' 123456 ' }],
    ['morvid://pair?ip=1.2.3.4#frag&port=1', { ip: '1.2.3.4' }],
    ['not a url at all', {}],
    ['', {}],
    ['MORVID://pair?ip=1.2.3.4', { ip: '1.2.3.4' }], // any URL with the parameters reads the same
  ])('%s', (text, record) => expect(parsePairingLink(text)).toEqual(record));

  it('reads back what buildPairingLink writes', () => {
    const link = buildPairingLink('192.168.1.20', 4242, '012345', 'mv-ABCD-EFGH-JKMN');
    expect(link).toBe('morvid://pair?ip=192.168.1.20&port=4242&pin=012345&clinicId=mv-ABCD-EFGH-JKMN');
    expect(parsePairingLink(link)).toEqual({ ip: '192.168.1.20', port: '4242', pin: '012345', clinicId: 'mv-ABCD-EFGH-JKMN' });
    expect(buildPairingLink('fe80::1', 80, '111111', 'ع/1')).toBe('morvid://pair?ip=fe80%3A%3A1&port=80&pin=111111&clinicId=%D8%B9%2F1');
  });
});

describe('isUsableLanAddress', () => {
  it.each([
    ['192.168.1.20', 4242, true],
    ['10.0.0.1', 1, true],
    ['127.0.0.1', 4242, false],
    ['127.1.2.3', 4242, false],
    ['169.254.3.4', 4242, false],
    ['', 4242, false],
    ['192.168.1.20', 0, false],
  ])('%s:%d is %s', (ip, port, usable) => expect(isUsableLanAddress(ip, port)).toBe(usable));
});

const HUB: HubRecord = { clinic_id: 'mv-AAAA-BBBB-CCCC', port: 4242, hostname: 'reception', stale: false, device_id: 'hub-1', ip: '10.0.0.2' };
const MANUAL: SubmissionFields = {
  mode: 'first-launch',
  unlockPassword: 'device-pass',
  address: ' 10.0.0.9 ',
  port: ' 4243 ',
  clinicId: ' mv-AAAA-BBBB-CCCC ',
  pin: '١٢٣٤٥٦',
  deviceName: '',
};

describe('checkSubmission', () => {
  it.each<[string, Partial<SubmissionFields>, HubRecord | null, string]>([
    ['unlock password of 7 characters, before anything else', { unlockPassword: '1234567', address: '', pin: '' }, null, 'unlock db.passwordHint'],
    ['unlock password of spaces and hyphens', { unlockPassword: ' -- -- -- -- ' }, null, 'unlock db.passwordHint'],
    ['unlock password with 7 characters left after hyphens', { unlockPassword: 'abc-defg' }, null, 'unlock db.passwordHint'],
    ['no address', { address: '   ' }, null, 'ip pairing.error.unreachable'],
    ['no clinic id', { clinicId: '' }, null, 'clinicId pairing.error.clinicIdRequired'],
    ['empty port', { port: '' }, null, 'port pairing.error.invalidPort'],
    ['port 0', { port: '0' }, null, 'port pairing.error.invalidPort'],
    ['port 65536', { port: '65536' }, null, 'port pairing.error.invalidPort'],
    ['port with letters', { port: '42a' }, null, 'port pairing.error.invalidPort'],
    ['PIN of five digits', { pin: '12345' }, null, 'pin pairing.error.pinMismatch'],
    ['PIN of seven digits', { pin: '1234567' }, null, 'pin pairing.error.pinMismatch'],
    ['PIN with a space inside', { pin: '123 456' }, null, 'pin pairing.error.pinMismatch'],
    ["a hub's port is not checked", { port: 'zz' }, { ...HUB, port: 0 }, 'ok'],
    ['repair asks no unlock password', { mode: 'repair', unlockPassword: '' }, null, 'ok'],
  ])('%s', (_label, change, hub, expected) => {
    const out = checkSubmission({ ...MANUAL, ...change }, hub);
    expect('field' in out ? `${out.field} ${out.key}` : 'ok').toBe(expected);
  });

  it('trims manual entries, folds the PIN and names the device after the address', () => {
    expect(checkSubmission(MANUAL, null)).toEqual({
      address: '10.0.0.9',
      port: '4243',
      clinicId: 'mv-AAAA-BBBB-CCCC',
      pin: '123456',
      deviceName: '10.0.0.9',
      hostDeviceId: undefined,
    });
  });

  it("takes a hub's address (hostname without ip), port and clinic id", () => {
    expect(checkSubmission({ ...MANUAL, deviceName: 'desk 2' }, { ...HUB, ip: '' })).toEqual({
      address: 'reception',
      port: '4242',
      clinicId: 'mv-AAAA-BBBB-CCCC',
      pin: '123456',
      deviceName: 'desk 2',
      hostDeviceId: 'hub-1',
    });
  });
});

describe('PAIRING_ERRORS', () => {
  it.each<[PairingFailureType, string]>([
    ['unreachable', 'ip pairing.error.unreachable'],
    ['pinMismatch', 'pin pairing.error.pinMismatch'],
    ['denied', 'general pairing.error.denied'],
    ['timeout', 'general pairing.error.timeout'],
    ['localKeyUnavailable', 'general pairing.error.localKeyUnavailable'],
    ['clinicIdentityMismatch', 'general pairing.error.clinicIdentityMismatch'],
  ])('%s shows %s', (type, shown) => expect(`${PAIRING_ERRORS[type].field} ${PAIRING_ERRORS[type].key}`).toBe(shown));
});

describe('hub selection and naming', () => {
  const hubs: HubRecord[] = [
    { ...HUB, device_id: 'stale', stale: true },
    { ...HUB, device_id: 'other-clinic', clinic_id: 'mv-ZZZZ-ZZZZ-ZZZZ' },
    { ...HUB, device_id: 'me' },
    { ...HUB, device_id: 'own' },
  ];
  it('first launch takes the first live hub of any clinic', () => expect(pickHub(hubs, 'first-launch', 'x', 'me')?.device_id).toBe('other-clinic'));
  it("repair keeps only this clinic's other devices", () => expect(pickHub(hubs, 'repair', HUB.clinic_id, 'me')?.device_id).toBe('own'));
  it('only stale, own or foreign hubs give none in repair', () =>
    expect(pickHub(hubs.slice(0, 3), 'repair', HUB.clinic_id, 'me')).toBeNull());
  it.each([
    ['reception', 'reception'],
    ['192.168.1.20', ''],
    ['', ''],
    ['pc.local', 'pc.local'],
  ])('hostname %j is shown as %j', (hostname, name) => expect(hubDisplayName({ hostname })).toBe(name));
  it.each([
    ['4242', 4242],
    ['4300abc', 4300],
    ['0', 4242],
    ['abc', 4242],
    ['', 4242],
  ])('entry port of %j is %d', (text, port) => expect(entryPort(text)).toBe(port));
});

// ---- the handshake against a scripted hub ----

type Scripted = { status: number; body?: unknown; raw?: string } | 'network';

interface Script {
  start?: Scripted;
  prove?: Scripted;
  statuses?: Scripted[];
  confirm?: Scripted;
  fail?: Partial<
    Record<'pairing_start_join' | 'device_public_key' | 'pairing_derive_session' | 'pairing_session_proof' | 'pairing_decrypt_key', string>
  >;
}

function scriptedDeps(script: Script) {
  const calls: string[] = [];
  let polls = 0;
  const reply = (r: Scripted | undefined) => {
    if (r === 'network' || r === undefined) return Promise.reject(new TypeError('Failed to fetch'));
    return Promise.resolve(new Response(r.raw ?? (r.body === undefined ? 'not json' : JSON.stringify(r.body)), { status: r.status }));
  };
  const deps: HandshakeDeps = {
    invoke: async <T>(cmd: string, args?: Record<string, unknown>) => {
      calls.push(`${cmd} ${JSON.stringify(args ?? {})}`);
      const failure = script.fail?.[cmd as keyof NonNullable<Script['fail']>];
      if (failure) throw failure;
      const answers: Record<string, unknown> = {
        pairing_start_join: { session_token: 'tok', msg_a_hex: 'aa' },
        device_public_key: 'pk',
        pairing_derive_session: null,
        pairing_session_proof: { proof: 'pf' },
        pairing_decrypt_key: { certificate: 'c', db_password: 'clinic-pw' },
      };
      return answers[cmd] as T;
    },
    fetch: (async (url: string | URL | Request, init?: RequestInit) => {
      const path = String(url).replace(/^http:\/\/[^/]+/, '');
      calls.push(`${init?.method ?? 'GET'} ${path}${init?.body ? ' ' + String(init.body) : ''}`);
      if (path === '/pair/start') return reply(script.start ?? { status: 200, body: { session_id: 's 1', msg_b: 'bb' } });
      if (path === '/pair/prove') return reply(script.prove ?? { status: 200, body: { proven: true } });
      if (path.startsWith('/pair/status')) {
        const r = script.statuses?.[Math.min(polls, (script.statuses?.length ?? 1) - 1)] ?? { status: 200, body: { approved: true } };
        polls += 1;
        return reply(r);
      }
      return reply(script.confirm ?? { status: 200, body: { encrypted_key: 'ek' } });
    }) as typeof fetch,
    sleep: async () => undefined,
  };
  return { deps, calls, polls: () => polls };
}

const INPUT = { address: '10.0.0.2', port: '4242', pin: '123456', clinicId: 'mv-AAAA-BBBB-CCCC', deviceId: 'dev-9', deviceName: 'desk' };

async function outcome(script: Script): Promise<string> {
  const { deps } = scriptedDeps(script);
  try {
    return await runPairingHandshake({ ...INPUT, signal: new AbortController().signal }, deps);
  } catch (err) {
    return (err as { type: string }).type;
  }
}

describe('runPairingHandshake', () => {
  it('runs the steps in order and yields the clinic password', async () => {
    vi.spyOn(console, 'info').mockImplementation(() => undefined);
    const { deps, calls } = scriptedDeps({ statuses: [{ status: 200, body: { approved: false } }, { status: 200, body: { approved: true } }] });
    expect(await runPairingHandshake({ ...INPUT, signal: new AbortController().signal }, deps)).toBe('clinic-pw');
    expect(calls).toEqual([
      'pairing_start_join {"pin":"123456"}',
      'device_public_key {}',
      'POST /pair/start {"msg_a":"aa","device_id":"dev-9","device_name":"desk","device_pubkey":"pk"}',
      'pairing_derive_session {"sessionToken":"tok","msgBHex":"bb"}',
      'pairing_session_proof {"sessionToken":"tok","sessionId":"s 1"}',
      'POST /pair/prove {"session_id":"s 1","proof":"pf"}',
      'GET /pair/status?session_id=s%201',
      'GET /pair/status?session_id=s%201',
      'POST /pair/confirm {"session_id":"s 1"}',
      'pairing_decrypt_key {"sessionToken":"tok","encryptedKeyHex":"ek"}',
    ]);
  });

  it.each<[string, Script, string]>([
    ['start command fails', { fail: { pairing_start_join: 'bad pin' } }, 'pinMismatch'],
    ['no device key', { fail: { device_public_key: 'no key' } }, 'localKeyUnavailable'],
    ['start answered 403', { start: { status: 403, body: { error: 'clinic' } } }, 'clinicIdentityMismatch'],
    ['start answered 400', { start: { status: 400, body: { error: 'x' } } }, 'unreachable'],
    ['start answered 429', { start: { status: 429, body: { error: 'x' } } }, 'unreachable'],
    ['start not answered', { start: 'network' }, 'unreachable'],
    ['start with an unreadable body', { start: { status: 200 } }, 'unreachable'],
    ['derive fails', { fail: { pairing_derive_session: 'bad msg' } }, 'pinMismatch'],
    ['no proof', { fail: { pairing_session_proof: 'no key' } }, 'pinMismatch'],
    ['a wrong PIN, refused at the proof', { prove: { status: 403, body: { error: 'pin mismatch' } } }, 'pinMismatch'],
    ['a proof already spent', { prove: { status: 410, body: { error: 'session already consumed' } } }, 'pinMismatch'],
    ['a proof of an expired session', { prove: { status: 403, body: { error: 'session expired' } } }, 'timeout'],
    ['a proof of a denied session', { prove: { status: 403, body: { error: 'session denied' } } }, 'denied'],
    ['a proof for another clinic', { prove: { status: 403, body: null } }, 'clinicIdentityMismatch'],
    ['a proof the hub could not use', { prove: { status: 400, body: { error: 'SPAKE2 finish failed' } } }, 'unreachable'],
    ['a proof of a lost session', { prove: { status: 404, body: { error: 'session not found' } } }, 'unreachable'],
    ['a proof not answered', { prove: 'network' }, 'unreachable'],
    ['an older hub without the proof route', { prove: { status: 404, raw: '' } }, 'clinic-pw'],
    ['denied', { statuses: [{ status: 200, body: { denied: true } }] }, 'denied'],
    // The hub reports an expired session as denied as well: the joiner is told it timed out.
    ['denied and expired', { statuses: [{ status: 200, body: { denied: true, expired: true } }] }, 'timeout'],
    ['expired', { statuses: [{ status: 200, body: { expired: true } }] }, 'timeout'],
    ['a failed poll is followed by the next', { statuses: ['network', { status: 200, body: { approved: true } }] }, 'clinic-pw'],
    ['confirm answered 403', { confirm: { status: 403, body: { error: 'x' } } }, 'unreachable'],
    ['confirm not answered', { confirm: 'network' }, 'unreachable'],
    ['decrypt fails (a wrong PIN shows here)', { fail: { pairing_decrypt_key: 'decrypt failed' } }, 'pinMismatch'],
  ])('%s gives %s', async (_label, script, expected) => {
    vi.spyOn(console, 'info').mockImplementation(() => undefined);
    expect(await outcome(script)).toBe(expected);
  });

  it('gives timeout only after the 60th poll of a hub that answers 404', async () => {
    const lines = vi.spyOn(console, 'info').mockImplementation(() => undefined);
    const { deps, polls } = scriptedDeps({ statuses: [{ status: 404, body: { error: 'no such session' } }] });
    const waits: number[] = [];
    deps.sleep = async (ms) => void waits.push(ms);
    await expect(runPairingHandshake({ ...INPUT, signal: new AbortController().signal }, deps)).rejects.toEqual({ type: 'timeout' });
    expect(polls()).toBe(STATUS_POLL_LIMIT);
    expect(waits.reduce((a, b) => a + b, 0)).toBeGreaterThanOrEqual(120_000);
    expect(lines.mock.calls.filter(([, o]) => (o as { action: string }).action === 'pair_status_poll_failed')).toHaveLength(60);
  });

  it('stops at a refused proof: no polling, no confirm, nothing opened', async () => {
    vi.spyOn(console, 'info').mockImplementation(() => undefined);
    const { deps, calls, polls } = scriptedDeps({ prove: { status: 403, body: { error: 'pin mismatch' } } });
    await expect(runPairingHandshake({ ...INPUT, signal: new AbortController().signal }, deps)).rejects.toEqual({ type: 'pinMismatch' });
    expect(polls()).toBe(0);
    expect(calls.at(-1)).toBe('POST /pair/prove {"session_id":"s 1","proof":"pf"}');
  });

  it('logs a failure with its step and the remembered status', async () => {
    const lines = vi.spyOn(console, 'info').mockImplementation(() => undefined);
    await outcome({ start: { status: 429, body: { error: 'slow down' } } });
    expect(lines).toHaveBeenCalledWith('[Morvid]', { context: 'JoinClinicFlow', action: 'pair_start_fetch_failed', status: 429, error: 'HTTP 429' });
  });

  it('ends with the abort error itself, unlogged, when aborted while polling', async () => {
    const lines = vi.spyOn(console, 'info').mockImplementation(() => undefined);
    const controller = new AbortController();
    const { deps } = scriptedDeps({ statuses: [{ status: 200, body: {} }] });
    let n = 0;
    deps.sleep = async () => {
      n += 1;
      if (n === 3) controller.abort();
    };
    const err = await runPairingHandshake({ ...INPUT, signal: controller.signal }, deps).catch((e: unknown) => e);
    expect(isAbortError(err)).toBe(true);
    expect(lines).not.toHaveBeenCalled();
  });
});

describe('LAN self-test verdicts', () => {
  it.each([
    [{ ok: true, heard_clinic_announce: true, port_reachable: true }, 'ok'],
    [{ ok: false, heard_clinic_announce: true, port_reachable: false }, 'isolation'],
    [{ ok: false, heard_clinic_announce: false, port_reachable: false }, 'wrong-network'],
  ])('%j is %s', (result, status) => expect(discoveryVerdict(result)).toBe(status));
  const peer = (hostname: string): HubRecord => ({ ...HUB, hostname });
  it.each([
    [true, [], true],
    [false, [], false],
    [true, [peer('mac.local')], false],
    [false, [peer('DESKTOP-1')], true],
  ])('offer hotspot %s with %j gives %s', (previous, peers, offered) => expect(offerHotspotAfter(previous, peers)).toBe(offered));
});

describe('approval card helpers', () => {
  it.each([
    [60_000, 0, 60],
    [60_000, 250, 60],
    [60_000, 1_001, 59],
    [60_000, 59_999, 1],
    [60_000, 60_000, 0],
    [60_000, 75_000, 0],
    [30_500, 0, 31],
  ])('timeout %d after %d ms leaves %d s', (timeout, elapsed, left) => expect(remainingSeconds(timeout, elapsed)).toBe(left));
  it.each([
    ['session expired or already denied', true],
    ['session 0123abcd not found', true],
    ['pairing not available', false],
  ])('%j counts as a lapsed session: %s', (text, lapsed) => expect(isExpiredSessionError(text)).toBe(lapsed));
});
