/**
 * The UI's console lines: "[Morvid]" followed by one object whose first key is context (the
 * console is forwarded to the native log inside the desktop shell).
 */

export type LogFields = { context: string } & Record<string, unknown>;

export function logInfo(fields: LogFields): void {
  console.info('[Morvid]', fields);
}

export function logWarn(fields: LogFields): void {
  console.warn('[Morvid]', fields);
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
