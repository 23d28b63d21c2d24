/**
 * Reading the native sync commands' failure texts. The commands fail with fixed forms: "Hub <op>
 * failed: 401 <refusal object>" when the hub refused the device, "Hub push failed: 409 Conflict
 * <object>" when the hub stepped down (the native client passes that on only when the reply's
 * signature verified), and texts holding "morvid_response_signature_invalid" for replies that
 * could not be trusted. The replication facility wraps a handler's failure in an error of its own;
 * the underlying one is read when the outer does not match.
 */

const REFUSAL = /^Hub (?:push|pull|GET|backfill pull|digest) failed: 401\b/;
const DEMOTED = /^Hub push failed: 409\b/;
export const RESPONSE_SIGNATURE_INVALID = 'morvid_response_signature_invalid';

/** The message of an error, or the text of anything else thrown. */
export function errorText(error: unknown): string {
  if (error instanceof Error) return error.message;
  if (typeof error === 'string') return error;
  if (error && typeof error === 'object' && typeof (error as { message?: unknown }).message === 'string') {
    return (error as { message: string }).message;
  }
  try {
    return JSON.stringify(error) ?? String(error);
  } catch {
    return String(error);
  }
}

/** The first error that a replication error wraps (the facility's own errors list), if any. */
export function underlyingError(error: unknown): unknown {
  if (!error || typeof error !== 'object') return undefined;
  const params = (error as { parameters?: { errors?: unknown[] } }).parameters;
  if (Array.isArray(params?.errors) && params.errors.length > 0) return params.errors[0];
  return (error as { cause?: unknown }).cause;
}

/** The JSON object that starts at the text's first "{", or null. */
function trailingObject(text: string): Record<string, unknown> | null {
  const start = text.indexOf('{');
  if (start < 0) return null;
  try {
    const value = JSON.parse(text.slice(start)) as unknown;
    return value && typeof value === 'object' && !Array.isArray(value) ? (value as Record<string, unknown>) : null;
  } catch {
    return null;
  }
}

export interface HubRefusal {
  hubInstanceId: string | null;
  hostKeyless: boolean;
}

/** The hub's 401 refusal carried by a command failure, or null. */
export function readRefusal(error: unknown): HubRefusal | null {
  const text = errorText(error);
  if (!REFUSAL.test(text)) return null;
  const body = trailingObject(text);
  if (!body || body.error !== 'unauthorized') return null;
  return {
    hubInstanceId: typeof body.hubInstanceId === 'string' ? body.hubInstanceId : null,
    hostKeyless: body.hostKeyless === true,
  };
}

/** The refusal of the error, else of the error it wraps. */
export function readRefusalDeep(error: unknown): HubRefusal | null {
  return readRefusal(error) ?? readRefusal(underlyingError(error));
}

export function isResponseSignatureFailure(error: unknown): boolean {
  return errorText(error).includes(RESPONSE_SIGNATURE_INVALID);
}

export interface DemotionHint {
  deviceId?: string;
  ip?: string;
  port?: number;
}

/** The demotion object of a refused push (error "demoted"), or null. */
export function readDemotion(error: unknown): DemotionHint | null {
  const text = errorText(error);
  if (!DEMOTED.test(text)) return null;
  const body = trailingObject(text);
  if (!body || body.error !== 'demoted') return null;
  const hint: DemotionHint = {};
  if (typeof body.deviceId === 'string') hint.deviceId = body.deviceId;
  if (typeof body.ip === 'string') hint.ip = body.ip;
  if (typeof body.port === 'number') hint.port = body.port;
  return hint;
}

export function readDemotionDeep(error: unknown): DemotionHint | null {
  return readDemotion(error) ?? readDemotion(underlyingError(error));
}

/** What a log line may say of a replication error: its codes and the ids it names, never contents. */
export interface ErrorSummary {
  /** The facility's error code (RC_PULL, RC_PUSH, …), or "error". */
  code: string;
  /** What the underlying failure was: the facility's code of it, or a hub command's status line. */
  cause?: string;
  /** The document ids the error names. */
  ids?: string[];
}

const STATUS_LINE = /^(Hub [A-Za-z ]+ failed: \d{3}(?: [A-Za-z]+)*)/;
const ID_KEYS = new Set(['documentId', 'docId']);

function codeOf(error: unknown): string | undefined {
  const code = error && typeof error === 'object' ? (error as { code?: unknown }).code : undefined;
  return typeof code === 'string' && /^[A-Za-z0-9_-]{1,40}$/.test(code) ? code : undefined;
}

function namedIds(value: unknown, found: Set<string>, depth: number): void {
  if (depth > 5 || !value || typeof value !== 'object') return;
  if (Array.isArray(value)) {
    for (const item of value.slice(0, 50)) namedIds(item, found, depth + 1);
    return;
  }
  for (const [key, inner] of Object.entries(value)) {
    if (ID_KEYS.has(key) && typeof inner === 'string' && inner.length <= 100) found.add(inner);
    else namedIds(inner, found, depth + 1);
  }
}

/**
 * A replication error as its codes and the document ids it names. The facility's errors carry
 * their parameters, and a refused write the whole document (decrypted), so their text is never
 * logged: only the code, the underlying failure's code or a hub command's status line, and ids.
 */
export function summarizeReplicationError(error: unknown): ErrorSummary {
  const summary: ErrorSummary = { code: codeOf(error) ?? 'error' };
  const cause = underlyingError(error);
  const causeCode = codeOf(cause);
  if (causeCode) summary.cause = causeCode;
  else if (cause !== undefined || !codeOf(error)) {
    // A hub command's status line, or a transport failure's words up to any body they quote.
    const text = errorText(cause ?? error);
    const line = STATUS_LINE.exec(text)?.[1] ?? text.split(/[{[]/)[0].trim().slice(0, 120);
    if (line) summary.cause = line;
  }
  const ids = new Set<string>();
  namedIds((error as { parameters?: unknown } | null)?.parameters, ids, 0);
  namedIds((cause as { parameters?: unknown } | null)?.parameters, ids, 0);
  if (ids.size > 0) summary.ids = [...ids].slice(0, 20);
  return summary;
}

/** The summary in one line, for the sync status: what failed, else the facility's code. */
export function summaryText(summary: ErrorSummary): string {
  return summary.cause ?? summary.code;
}

/** An error for a log line: its codes and ids (summarizeReplicationError), never its contents. */
export function safeErrorText(error: unknown): string {
  const summary = summarizeReplicationError(error);
  return summary.ids ? `${summaryText(summary)} (${summary.ids.join(', ')})` : summaryText(summary);
}
