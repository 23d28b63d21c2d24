/**
 * Console lines of the database layer: an info line "[Morvid]" with one object whose first keys are
 * context and action, as the rest of the UI writes them (the console is forwarded to the native log).
 */

export type LogFields = { context: string; action: string } & Record<string, unknown>;

export function logDbInfo(fields: LogFields): void {
  console.info('[Morvid]', fields);
}

export function logDbWarn(fields: LogFields): void {
  console.warn('[Morvid]', fields);
}

/** The text of any thrown value, for the error member of a log object. */
export function errorText(err: unknown): string {
  if (err instanceof Error) return err.message;
  return String(err);
}
