/**
 * The joining device's side of pairing, run once per press of Join: the SPAKE2 start and this
 * device's public key (native), POST /pair/start to the hub, the session key (native), its proof
 * (native) sent with POST /pair/prove, polling GET /pair/status every 2 s until the host's user
 * decides, POST /pair/confirm, and the opening of the sealed hand-over (native). It yields the
 * clinic database password or a typed failure.
 *
 * The hub asks its user to approve only once the proof checked: a wrong PIN is told at once
 * ('pinMismatch'), and the host never shows a card for it. A hub without the prove route (404 with
 * no body, an older version) is polled straight away, as before.
 *
 * One abort signal per submission reaches every request and the polling wait; an abort ends the
 * handshake with the abort error itself, neither logged nor turned into a failure.
 */

import { invoke as shellInvoke } from '../desktop';
import { errorMessage, logInfo } from '../log';

export type PairingFailureType = 'unreachable' | 'pinMismatch' | 'denied' | 'timeout' | 'localKeyUnavailable' | 'clinicIdentityMismatch';

export interface PairingFailure {
  type: PairingFailureType;
}

export const PAIRING_FAILURE_TYPES: readonly PairingFailureType[] = [
  'unreachable',
  'pinMismatch',
  'denied',
  'timeout',
  'localKeyUnavailable',
  'clinicIdentityMismatch',
];

export function isPairingFailure(value: unknown): value is PairingFailure {
  return (
    typeof value === 'object' &&
    value !== null &&
    PAIRING_FAILURE_TYPES.includes((value as { type?: unknown }).type as PairingFailureType)
  );
}

export function isAbortError(value: unknown): boolean {
  return typeof value === 'object' && value !== null && (value as { name?: unknown }).name === 'AbortError';
}

export const STATUS_POLL_INTERVAL_MS = 2000;
export const STATUS_POLL_LIMIT = 60;

export interface HandshakeInput {
  address: string;
  port: string;
  pin: string;
  clinicId: string;
  deviceId: string;
  deviceName: string;
  signal: AbortSignal;
}

/** What the handshake reaches the world through; tests hand in their own. */
export interface HandshakeDeps {
  invoke: <T>(cmd: string, args?: Record<string, unknown>) => Promise<T>;
  fetch: typeof fetch;
  sleep: (ms: number, signal: AbortSignal) => Promise<void>;
}

function abortError(): DOMException {
  return new DOMException('The pairing was cancelled', 'AbortError');
}

function sleepUnlessAborted(ms: number, signal: AbortSignal): Promise<void> {
  return new Promise((resolve, reject) => {
    if (signal.aborted) return reject(abortError());
    const timer = setTimeout(() => {
      signal.removeEventListener('abort', onAbort);
      resolve();
    }, ms);
    const onAbort = () => {
      clearTimeout(timer);
      reject(abortError());
    };
    signal.addEventListener('abort', onAbort, { once: true });
  });
}

const defaultDeps: HandshakeDeps = {
  invoke: (cmd, args) => shellInvoke(cmd, args),
  fetch: (...args) => globalThis.fetch(...args),
  sleep: sleepUnlessAborted,
};

class HttpStatusError extends Error {
  constructor(readonly status: number) {
    super(`HTTP ${status}`);
  }
}

function fail(type: PairingFailureType): PairingFailure {
  return { type };
}

function log(action: string, fields: Record<string, unknown>): void {
  logInfo({ context: 'JoinClinicFlow', action, ...fields });
}

/** What POST /pair/prove answered, as the handshake goes on from it. */
export function proveOutcome(status: number, body: unknown): 'proven' | 'olderHub' | PairingFailureType {
  const error = typeof body === 'object' && body !== null ? (body as { error?: unknown }).error : undefined;
  if (status === 200) return 'proven';
  if (status === 404 && body === undefined) return 'olderHub';
  if (status === 403 && body === null) return 'clinicIdentityMismatch';
  if (status === 403 && error === 'session expired') return 'timeout';
  if (status === 403 && error === 'session denied') return 'denied';
  // A proof that did not check, or a session whose one proof was spent already.
  if ((status === 403 && error === 'pin mismatch') || status === 410) return 'pinMismatch';
  return 'unreachable';
}

/** A JSON reply of a 2xx status, or an HttpStatusError; a body that is not JSON throws too. */
async function readJson(response: Response): Promise<Record<string, unknown>> {
  if (!response.ok) throw new HttpStatusError(response.status);
  const body = (await response.json()) as unknown;
  if (typeof body !== 'object' || body === null) throw new Error('the hub answered no object');
  return body as Record<string, unknown>;
}

export async function runPairingHandshake(input: HandshakeInput, deps: HandshakeDeps = defaultDeps): Promise<string> {
  const { signal } = input;
  const base = `http://${input.address}:${input.port}`;

  let start: { session_token: string; msg_a_hex: string };
  try {
    start = await deps.invoke('pairing_start_join', { pin: input.pin });
  } catch (err) {
    log('pairing_start_join_failed', { error: errorMessage(err) });
    throw fail('pinMismatch');
  }

  let publicKey: string;
  try {
    publicKey = await deps.invoke('device_public_key');
  } catch (err) {
    log('device_public_key_failed', { error: errorMessage(err) });
    throw fail('localKeyUnavailable');
  }

  let status: number | undefined;
  let sessionId: string;
  let msgB: string;
  try {
    const response = await deps.fetch(`${base}/pair/start`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', 'X-Morvid-ClinicId': input.clinicId },
      body: JSON.stringify({
        msg_a: start.msg_a_hex,
        device_id: input.deviceId,
        device_name: input.deviceName,
        device_pubkey: publicKey,
      }),
      signal,
    });
    status = response.status;
    const body = await readJson(response);
    sessionId = String(body.session_id);
    msgB = String(body.msg_b);
  } catch (err) {
    if (isAbortError(err)) throw err;
    log('pair_start_fetch_failed', { status, error: errorMessage(err) });
    throw fail(status === 403 ? 'clinicIdentityMismatch' : 'unreachable');
  }

  try {
    await deps.invoke('pairing_derive_session', { sessionToken: start.session_token, msgBHex: msgB });
  } catch (err) {
    log('pairing_derive_session_failed', { error: errorMessage(err) });
    throw fail('pinMismatch');
  }

  let proof: string;
  try {
    proof = (await deps.invoke<{ proof: string }>('pairing_session_proof', { sessionToken: start.session_token, sessionId })).proof;
  } catch (err) {
    log('pairing_session_proof_failed', { error: errorMessage(err) });
    throw fail('pinMismatch');
  }
  let proved: ReturnType<typeof proveOutcome>;
  try {
    const response = await deps.fetch(`${base}/pair/prove`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', 'X-Morvid-ClinicId': input.clinicId },
      body: JSON.stringify({ session_id: sessionId, proof }),
      signal,
    });
    const text = await response.text();
    let body: unknown;
    try {
      body = text === '' ? undefined : (JSON.parse(text) as unknown);
    } catch {
      body = text;
    }
    proved = proveOutcome(response.status, body);
    if (proved !== 'proven') log('pair_prove_refused', { status: response.status, outcome: proved });
  } catch (err) {
    if (isAbortError(err)) throw err;
    log('pair_prove_fetch_failed', { error: errorMessage(err) });
    throw fail('unreachable');
  }
  if (proved !== 'proven' && proved !== 'olderHub') throw fail(proved);

  let approved = false;
  for (let poll = 0; poll < STATUS_POLL_LIMIT && !approved; poll += 1) {
    if (signal.aborted) throw abortError();
    await deps.sleep(STATUS_POLL_INTERVAL_MS, signal);
    if (signal.aborted) throw abortError();
    let reply: Record<string, unknown>;
    try {
      reply = await readJson(await deps.fetch(`${base}/pair/status?session_id=${encodeURIComponent(sessionId)}`, { signal }));
    } catch (err) {
      if (isAbortError(err)) throw err;
      log('pair_status_poll_failed', { error: errorMessage(err) });
      continue;
    }
    // The hub reports an expired session as denied too; to the joiner it is a timeout.
    if (reply.expired === true) throw fail('timeout');
    if (reply.denied === true) throw fail('denied');
    approved = reply.approved === true;
  }
  if (!approved) throw fail('timeout');

  let encryptedKey: string;
  try {
    const response = await deps.fetch(`${base}/pair/confirm`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', 'X-Morvid-ClinicId': input.clinicId },
      body: JSON.stringify({ session_id: sessionId }),
      signal,
    });
    const body = await readJson(response);
    encryptedKey = String(body.encrypted_key);
  } catch (err) {
    if (isAbortError(err)) throw err;
    log('pair_confirm_fetch_failed', { error: errorMessage(err) });
    throw fail('unreachable');
  }

  try {
    const opened = await deps.invoke<{ db_password: string }>('pairing_decrypt_key', {
      sessionToken: start.session_token,
      encryptedKeyHex: encryptedKey,
    });
    return opened.db_password;
  } catch (err) {
    log('pairing_decrypt_key_failed', { error: errorMessage(err) });
    throw fail('pinMismatch');
  }
}
