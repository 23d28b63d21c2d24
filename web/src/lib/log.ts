/**
 * The UI's console lines: "[Morvid]" followed by one object whose first key is context (the
 * console is forwarded to the native log inside the desktop shell).
 *
 * The log keeps state changes and errors. Work that repeats (a poll, a heartbeat, a batch of a
 * long pass) logs at debug, which the native log drops at its info level, or through
 * `logInfoOnChange`, which writes a line only when what it reports differs from the last line
 * written under the same key.
 */

export type LogFields = { context: string } & Record<string, unknown>;

export function logInfo(fields: LogFields): void {
  console.info('[Morvid]', fields);
}

export function logWarn(fields: LogFields): void {
  console.warn('[Morvid]', fields);
}

/** A line for a developer watching the console: not kept in the log file. */
export function logDebug(fields: LogFields): void {
  console.debug('[Morvid]', fields);
}

// The last state written under each key; a handful of keys per page (one per repeating task).
const lastState = new Map<string, string>();

/**
 * An info line only when the state differs from the one last written under `key`; `volatile`
 * names the fields that change every time without being a change of state (counters, times,
 * durations) and so are written but not compared. Answers whether a line was written.
 */
export function logInfoOnChange(key: string, fields: LogFields, volatile: readonly string[] = []): boolean {
  const compared: Record<string, unknown> = {};
  for (const [name, value] of Object.entries(fields)) if (!volatile.includes(name)) compared[name] = value;
  let state: string;
  try {
    state = JSON.stringify(compared);
  } catch {
    state = String(Math.random());
  }
  if (lastState.get(key) === state) return false;
  lastState.set(key, state);
  logInfo(fields);
  return true;
}

/** Forgets the states of every key that starts with `prefix`. */
export function resetLoggedStatesUnder(prefix: string): void {
  for (const key of [...lastState.keys()]) if (key.startsWith(prefix)) lastState.delete(key);
}

/** Forgets the state of a key (or of all): the next line under it is written whatever it says. */
export function resetLoggedState(key?: string): void {
  if (key === undefined) lastState.clear();
  else lastState.delete(key);
}

/** The message of any thrown value, for the error member of a log object. */
export function errorMessage(err: unknown): string {
  if (err instanceof Error) return err.message;
  if (typeof err === 'string') return err;
  try {
    return JSON.stringify(err) ?? String(err);
  } catch {
    return String(err);
  }
}
